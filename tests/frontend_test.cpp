// Start-up: argument check, configuration directory, what runs before a handler.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "records/records.h"

using namespace ombrix::base;
using namespace ombrix::records;

namespace {

// Compared byte for byte, final newline included, so any change to the program's wording has to be
// made here as well.
const std::string USAGE =
    "syntaxe  ombrix (numero de volet) ( up/down/stop/init/del/disp) : Les 2 arguments sont "
    "obligatoires\n";
const std::string BAD_NUMBER = "Le numero de volet doit etre un entier positif\n";

// The parts are joined without a separator, so dir must end with a slash: "/x/config/" and "7"
// give "/x/config/7_config.txt". Both files are reported, configuration first.
std::string not_found(const std::string &dir, const std::string &n)
{
    return "fichier config " + dir + n + "_config.txt non trouvé\nfichier " + dir + n +
           "_RLC non trouvé\n";
}

struct arg_case {
    std::vector<std::string> args;
    std::string out;
};

// The number is checked apart from the action: "x" with "nope" prints the number message and then
// the usage, while a good number with a bad action prints the usage alone. 2147483648 is one past
// the largest 32-bit int, and the twenty-digit value does not fit 64 bits either, so overflow must
// be detected rather than wrapped. A refusal still exits with 0 and leaves standard error empty.
TEST(Frontend, ArgumentsPrintUsageOnly)
{
    const arg_case cases[] = {
        {{}, USAGE},
        {{"3"}, USAGE},
        {{"3", "up", "x"}, USAGE},
        {{"3", "UP"}, USAGE},
        {{"3", ""}, USAGE},
        {{"-3", "up"}, BAD_NUMBER + USAGE},
        {{"3a", "up"}, BAD_NUMBER + USAGE},
        {{"+3", "disp"}, BAD_NUMBER + USAGE},
        {{"2147483648", "disp"}, BAD_NUMBER + USAGE},
        {{"99999999999999999999", "disp"}, BAD_NUMBER + USAGE},
        {{"x", "nope"}, BAD_NUMBER + USAGE},
    };
    install in;
    for (const arg_case &c : cases) {
        run_result r = in.run(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Frontend, NumberTextNamesTheFiles)
{
    // File names come from the parsed value, not from the text typed: "007" looks for 7_config.txt
    // and an empty argument counts as 0. 2147483647 is the largest number accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"007", "7"}, {"", "0"}, {"0", "0"}, {"2147483647", "2147483647"}};
    install in;
    for (const auto &[arg, n] : cases)
        for (const char *action : {"up", "down", "stop", "del", "disp"})
            EXPECT_EQ(in.run({arg, action}).out, not_found(in.dir, n)) << arg << " " << action;
}

TEST(Frontend, InitDoesNotReadTheShutter)
{
    install in;
    // Standard input is empty, so init meets end of input at once and must still exit with 0.
    run_result r = in.run({"5", "init"}, "");
    EXPECT_EQ(r.out.find("non trouvé"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST(Frontend, MissingDirectoryStopsEveryAction)
{
    install in;
    std::filesystem::remove_all(in.dir);
    std::string msg = "Le repertoire " + in.dir +
                      " doit exister. Ce repertoire contiendra tous les fichiers de config des "
                      "volets\n";
    // init is in the list because it must not create the directory it would write to.
    for (const char *action : {"up", "down", "stop", "init", "del", "disp"}) {
        run_result r = in.run({"1", action});
        EXPECT_EQ(r.out, msg) << action;
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(in.dir)); // never created
}

// The directory is found from argv[0] and PWD, as the program was invoked.
TEST(Frontend, DirectoryRules)
{
    install in;
    // With a config directory beside the second copy, the bin cases get as far as looking for
    // shutter 4 there.
    std::filesystem::create_directories(in.root + "/bin/config");
    std::filesystem::copy_file(in.prog, in.root + "/bin/ombrix");
    const std::string bin = in.root + "/bin/ombrix";
    // prog is the file executed and argv0 the name it is told, which may differ. An env entry
    // without "=" removes that variable; one with "=" sets it.
    struct dir_case {
        std::string prog, argv0, cwd;
        std::vector<std::string> env;
        std::string dir;
    } cases[] = {
        {in.prog, in.prog, "/", {}, in.dir},                          // absolute
        {in.prog, "./ombrix", in.root, {}, in.dir},                   // ./name
        {bin, "./bin/ombrix", in.root, {}, in.root + "/bin/config/"}, // ./sub/name
        {bin, "bin/ombrix", in.root, {}, in.root + "/bin/config/"},   // sub/name
        {in.prog, "ombrix", "/", {}, in.dir},                         // found through PATH
        {in.prog, "./ombrix", in.root, {"PWD"}, in.dir},              // PWD unset
        // A PWD that is not the working directory (a caller changed directory
        // without it) is not believed.
        {in.prog, "./ombrix", in.root, {"PWD=/elsewhere"}, in.dir},
    };
    for (const dir_case &c : cases) {
        run_result r = run_program(c.prog, {"4", "disp"}, "", c.env, c.cwd, c.argv0);
        // Either message contains c.dir, so the comparison checks the directory worked out whether
        // or not it exists.
        std::string expect = std::filesystem::exists(c.dir)
                                 ? not_found(c.dir, "4")
                                 : "Le repertoire " + c.dir +
                                       " doit exister. Ce repertoire contiendra tous les fichiers "
                                       "de config des volets\n";
        EXPECT_EQ(r.out, expect) << c.argv0;
    }
}

TEST(Frontend, OverlongDirectoryIsRefused)
{
    install in;
    std::string pwd = in.root;
    // Adds 6 x 201 = 1206 characters, in components of 200 because Linux file systems commonly
    // limit a single name to 255 bytes.
    for (int i = 0; i < 6; ++i)
        pwd += "/" + std::string(200, 'a');
    std::filesystem::create_directories(pwd);
    // A hard link needs both names on the same file system.
    std::filesystem::create_hard_link(in.prog, pwd + "/ombrix");
    run_result r = run_program(pwd + "/ombrix", {"1", "disp"}, "", {}, pwd, "./ombrix");
    // No config directory is made under pwd, so this is the ordinary missing-directory message;
    // the path in it must come back whole, not cut short.
    EXPECT_EQ(r.out, "Le repertoire " + pwd +
                         "/config/ doit exister. Ce repertoire contiendra tous les fichiers de "
                         "config des volets\n");
    EXPECT_EQ(r.status, 0);
}

// The flag picks the first occurrence instead of the last: in "/opt/x/prog" the slashes are at 0,
// 4 and 6. -1 means the character is absent. get_dir_config drops the leading "./" and the program
// name, and ignores its first argument when the second is absolute.
TEST(Frontend, PositionCar)
{
    EXPECT_EQ(position_car("/opt/x/prog", false, '/'), 6);
    EXPECT_EQ(position_car("/opt/x/prog", true, '/'), 0);
    EXPECT_EQ(position_car("prog", false, '/'), -1);
    EXPECT_EQ(get_dir_config("/home/pi", "./prog"), "/home/pi/config/");
    EXPECT_EQ(get_dir_config("/home/pi", "./bin/prog"), "/home/pi/bin/config/");
    EXPECT_EQ(get_dir_config("/home/pi", "/opt/x/prog"), "/opt/x/config/");
}

} // namespace
