// Creation and deletion dialogues, driven through the program with piped
// answers. The values drawn for a radio shutter are read from the transcript
// and checked against the files written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "harness.h"
#include "rts_trace.h"

namespace {

// The texts below are joined into whole transcripts and compared byte for byte, so padding,
// accents and line ends all count. Piped answers are not echoed, so one question follows the
// previous one directly, with no newline between them.
const std::string Q_NAME =
    "Donnez le nom du volet. Ce nom ne doit pas avoir d'espace            : ";
const std::string Q_TYPE =
    "Donnez le type du volet. 0 = somfy, 1 = bubendorff, 2 = somfy + stop : ";
const std::string Q_SENSE =
    "Donnez le sens du volet. 0 = normal, 1 = inverse,                    : ";
const std::string Q_PIN_DOWN =
    "Donnez le numéro de GPIO pour descendre le volet                     : ";
const std::string Q_PIN_UP =
    "Donnez le numéro de GPIO pour monter le volet                        : ";
const std::string Q_AUTO =
    "Donnez le niveau d'automatisation autorisée pour ce volet \n"
    "0 = Pas d'automatisation autorisée\n"
    "1 = Automatisation complète autorisée\n"
    "2 = Descente automatique autorisée uniquement\n"
    "3 = Montée automatique autorisée uniquement                          : ";
const std::string Q_PROG =
    "Type automatisation. 0= par rapport au soleil, 1= heure absolue      : ";
const std::string Q_SUN_AM =
    "Montée des volets. Nbre de minutes avant/apres lever du soleil       : ";
const std::string Q_SUN_PM =
    "Descente des volets. Nbre de minutes avant/apres coucher du soleil   : ";
const std::string Q_ABS_AM =
    "Montée des volets. Nbre de minutes apres 00:00                       : ";
const std::string Q_ABS_PM =
    "Descente des volets. Nbre de minutes apres 00:00                     : ";
const std::string Q_PAIR = "\nVoulez vous enregistrer physiquement ce volet ? o/n : ";
const std::string PAIR_TEXT =
    "\nMettez le volet à mi distance puis appuyez sur la touche ''prog'' de la telecommande "
    "pilotant le volet (le volet doit faire un petit mouvement alternatif haut et bas) puis "
    "validez (o/n). Le volet doit faire le meme mouvement alternatif haut/bas. Si c'est le cas, "
    "le volet est programmé\n";
// Asked by both dialogues, after the pairing text and after the unpairing text.
const std::string Q_CONTINUE = "\nVoulez vous continuer ? [o/n]";
const std::string ABANDONED =
    "\nFin des réponses : création du volet abandonnée, aucun fichier n'a été écrit.\n";
// The refusals that begin with a space come right behind the question just asked, and the same
// question then follows again.
const std::string TOO_LONG = " réponse trop longue (49 caractères au plus)\n";
const std::string TOO_BIG = " nombre trop grand\n";
const std::string EXISTS = "Le volet existe déjà. Veuillez le détruire avant de le recréer\n";
const std::string NO_LINE = " broche absente de la carte, broches valides : 0 à 16 et 21 à 31\n";

const std::string Q_SURE = "\nEtes vous certain de vouloir supprimer ce volet ? (o/n) : ";
const std::string Q_UNPAIR = "\nPremiere etape : Voulez vous supprimer physiquement ce volet de la "
                             "memoire du volet ? (o/n) : ";
const std::string UNPAIR_TEXT =
    "\nMettez le volet à mi distance puis appuyez sur la touche ''prog'' de la telecommande "
    "pilotant le volet (le volet doit faire un petit mouvement altyernatif haut et bas) puis "
    "validez (o/n). Le volet doit faire le meme mouvement alternatif haut/bas. Si c'est le cas, "
    "le volet est déprogrammé\n";
const std::string SECOND_STAGE = "\nDeuxieme étape : Destruction des fichiers de configuration\n";

// The questions between the drawn values (or the pins) and the read-back.
const std::string LAST_SIX = Q_AUTO + Q_PROG + Q_SUN_AM + Q_SUN_PM + Q_ABS_AM + Q_ABS_PM;

// An arbitrary instant; what matters is that every run given it sees the same time.
const char *const STAMP = "2026-12-22 12:00:00";

// The two labels serve twice: to build the expected lines and to find the drawn values in a
// transcript.
const std::string DRAWN_ROLLING =
    "Rolling code créé aléatoirement                                      : ";
const std::string DRAWN_ADDRESS =
    "Adresse volet créée aléatoirement                                    : ";

// Both lines end with a space before the newline: drawn(42, 291) gives the first label followed by
// "42 \n", then the second followed by "291 \n".
std::string drawn(int rc, int addr)
{
    return DRAWN_ROLLING + std::to_string(rc) + " \n" + DRAWN_ADDRESS + std::to_string(addr) +
           " \n";
}

// The values a creation printed as drawn, -1 when it drew none; each within
// its range.
struct draws {
    int rc = -1, addr = -1;
};

// Looks up each label and lets atoi read the digits behind it, stopping at the space that follows.
// A label that is missing leaves its value at -1, which is what a wired shutter or an early end of
// input gives.
draws drawn_in(const std::string &out)
{
    draws d;
    size_t at = out.find(DRAWN_ROLLING);
    if (at != std::string::npos)
        d.rc = std::atoi(out.c_str() + at + DRAWN_ROLLING.size());
    at = out.find(DRAWN_ADDRESS);
    if (at != std::string::npos)
        d.addr = std::atoi(out.c_str() + at + DRAWN_ADDRESS.size());
    // Only the upper bounds are checked here, since -1 is legitimate when nothing was drawn. A
    // test that needs a draw checks the lower bound itself.
    EXPECT_LE(d.rc, 100);
    // The bound is 2^24 inclusive, one more than 24 bits can hold, which is why the pairing test
    // masks the address before comparing it with a frame.
    EXPECT_LE(d.addr, 16777216);
    return d;
}

// In expected texts, {drawn} stands for the two lines of drawn values,
// {rc} and {addr} for the values themselves.
std::string with_draws(std::string text, const draws &d)
{
    const std::pair<std::string, std::string> tokens[] = {{"{drawn}", drawn(d.rc, d.addr)},
                                                          {"{rc}", std::to_string(d.rc)},
                                                          {"{addr}", std::to_string(d.addr)}};
    // Replaces every occurrence of each token. The search restarts from the beginning after each
    // replacement and still ends, because no replacement text contains a token. Texts without
    // tokens come back unchanged, so wired cases can pass through with draws of -1.
    for (const auto &[token, value] : tokens)
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), value);
    return text;
}

// The program under faketime with a frozen clock (TZ=UTC, so stamps are UTC).
run_result run_at(const install &in, const char *stamp, const std::vector<std::string> &args,
                  const std::string &input, std::vector<std::string> env = {})
{
    // With -f the stamp is handed to the library as it stands, and a date without a leading @
    // stops the clock there instead of letting it run on.
    std::vector<std::string> argv{"-f", stamp, in.prog};
    argv.insert(argv.end(), args.begin(), args.end());
    // Options already set in the environment are kept in front, because the entry added below
    // replaces the whole variable for the program.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The preloaded clock library comes before the sanitizer runtime.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    env.push_back("TZ=UTC");
    // Only the calendar time is frozen; the monotonic clock goes on, so waits measured on it can
    // still end.
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    return run_program("/usr/bin/faketime", argv, input, env, in.root);
}

// Names of the two files of shutter n, relative to the configuration directory. Their contents
// depend on the type: a radio shutter keeps its address in the settings and its rolling code in
// the counter file, a wired one its raising pin in the settings and its lowering pin in the
// counter file.
std::string config_of(int n) { return std::to_string(n) + "_config.txt"; }
std::string counter_of(int n) { return std::to_string(n) + "_RLC"; }

struct dialogue_case {
    const char *what;
    std::string input;
    std::string out; // "@" stands for the summary of the new shutter
    // Expected file contents, tokens allowed. The settings hold name, address or raising pin,
    // type, sense, automation level, programming type, two sun offsets and two absolute times. So
    // the answers "garage 1 0 5 4 2 0 10 20 420 1200" give "garage 4 1 0 2 0 10 20 420 1200" and a
    // counter file of "5".
    std::string settings, counter;
};

// Puts the summary in place of the first "@" only; a text without one is returned as it is.
std::string expand_summary(const std::string &out, const std::string &summary)
{
    size_t at = out.find('@');
    return at == std::string::npos ? out : out.substr(0, at) + summary + out.substr(at + 1);
}

// Each case checks the two files and the complete transcript. A refused character is shown after a
// space before the question returns, while a number that is merely out of range brings the
// question back in silence: for the type, 12 is asked again without a word, and for the raising
// pin, 4a shows " a".
TEST(Dialogs, CreationTranscripts)
{
    const std::string radio_head = Q_NAME + Q_TYPE + Q_SENSE + "{drawn}";
    // One character over the limit and exactly at it: the 50-character name is refused and the
    // question repeated, the 49-character one is stored whole.
    const std::string long_name(50, 'x'), name49(49, 'y');
    // In the re-asked case the first sunrise offset takes four tries: "--5", "-" and "5-" each
    // show " -", then "-5" is accepted. "+5" is refused for its sign, "-1" is refused for an
    // absolute time, and 2147483648 is too big where 2147483647 passes. In the limits case the sun
    // offsets go down to -2147483648, and one less is refused.
    const dialogue_case cases[] = {
        {"somfy", "cuisine 0 0 1 0 30 15 450 990\nn\n", radio_head + LAST_SIX + "@" + Q_PAIR,
         "cuisine {addr} 0 0 1 0 30 15 450 990", "{rc}"},
        {"somfy + stop, inverse, sun offsets before the sun", "salon 2 1 3 1 -30 -15 0 1439\nn\n",
         radio_head + LAST_SIX + "@" + Q_PAIR, "salon {addr} 2 1 3 1 -30 -15 0 1439", "{rc}"},
        {"bubendorff, lowering pin 5 and raising pin 4", "garage 1 0 5 4 2 0 10 20 420 1200\nn\n",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + "@" + Q_PAIR,
         "garage 4 1 0 2 0 10 20 420 1200", "5"},
        {"re-asked answers",
         "atelier 12 1 -30 0 41 5 4a 40 31 ab 3 1 --5 - 5- -5 +5 0 -1 0 2147483648 2147483647 n",
         Q_NAME + Q_TYPE + Q_TYPE + Q_SENSE + " -" + Q_SENSE + Q_PIN_DOWN + Q_PIN_DOWN + Q_PIN_UP +
             " a" + Q_PIN_UP + NO_LINE + Q_PIN_UP + Q_AUTO + " a b" + Q_AUTO + Q_PROG + Q_SUN_AM +
             " -" + Q_SUN_AM + " -" + Q_SUN_AM + " -" + Q_SUN_AM + Q_SUN_PM + " +" + Q_SUN_PM +
             Q_ABS_AM + " -" + Q_ABS_AM + Q_ABS_PM + TOO_BIG + Q_ABS_PM + "@" + Q_PAIR,
         "atelier 31 1 0 3 1 -5 0 0 2147483647", "5"},
        {"empty lines and two words on a line", "\n\n  bureau\t1\n\n0 7\n8 0 0\n0 0\n0 0\n\nn\n",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + "@" + Q_PAIR,
         "bureau 8 1 0 0 0 0 0 0 0", "7"},
        {"a name of two words", "chambre parents 1 0 1 2 0 0 0 0 0 0 n",
         Q_NAME + Q_TYPE + " p a r e n t s" + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX +
             "@" + Q_PAIR,
         "chambre 2 1 0 0 0 0 0 0 0", "1"},
        {"answers at and beyond their limits",
         long_name + " " + name49 + " " + std::string(50, '0') + " 1 0 0 0 0 0 -2147483648 " +
             "-2147483649 7 99999999999 0 é 0 n",
         Q_NAME + TOO_LONG + Q_NAME + Q_TYPE + TOO_LONG + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP +
             Q_AUTO + Q_PROG + Q_SUN_AM + Q_SUN_PM + TOO_BIG + Q_SUN_PM + Q_ABS_AM + TOO_BIG +
             Q_ABS_AM + Q_ABS_PM + " é" + Q_ABS_PM + "@" + Q_PAIR,
         name49 + " 0 1 0 0 0 -2147483648 7 0 0", "0"},
        {"end of input at the yes/no question is no", "v 1 0 5 4 0 0 0 0 0 0",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + "@" + Q_PAIR,
         "v 4 1 0 0 0 0 0 0 0", "5"},
        {"pairing a wired shutter sends nothing", "v 1 0 5 4 0 0 0 0 0 0 o oui",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + "@" + Q_PAIR + PAIR_TEXT +
             Q_CONTINUE,
         "v 4 1 0 0 0 0 0 0 0", "5"},
    };
    for (const dialogue_case &c : cases) {
        install in;
        run_result r = in.run({"1", "init"}, c.input);
        // The values are random, so they are taken from the transcript first and then required to
        // be the same in both files.
        draws d = drawn_in(r.out);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(in.read(config_of(1)), with_draws(c.settings, d)) << c.what;
        EXPECT_EQ(in.read(counter_of(1)), with_draws(c.counter, d)) << c.what;
        // The summary is borrowed from a separate display run, so this test only proves that
        // creation prints what display prints. The wording itself is pinned by
        // ReadBackShowsTheWiredPins.
        std::string summary = in.run({"1", "disp"}).out;
        EXPECT_EQ(r.out, with_draws(expand_summary(c.out, summary), d)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(Dialogs, ReadBackShowsTheWiredPins)
{
    install in;
    run_result r = in.run({"3", "init"}, "garage 1 0 5 4 1 1 -10 10 420 1200 n");
    // Written out in full, since the other tests compare against whatever the display run prints.
    // Raising pin 4 comes from the settings and lowering pin 5 from the counter file; 420 minutes
    // show as 7:0 and 1200 as 20:0, without zero padding.
    const std::string summary = " \n"
                                "Numero du volet              : 3\n"
                                "Nom du volet                 : garage\n"
                                "Pin de montée du volet       : 4\n"
                                "Pin de descente du volet     : 5\n"
                                "Type de volet                : Bubendorff  \n"
                                "Sens pour du volet           : Normal \n"
                                "Automatisation autorisee     : Automatisation complète autorisée  "
                                "      \n"
                                "Type de programmation        : absolue par rapport à 00;00\n"
                                "Nbr minutes +/- lever soleil : -10\n"
                                "Nbr minutes +/- coucher solei: 10\n"
                                "Heure absolue levé le matin  : 7:0\n"
                                "Heure absolue levé le soir   : 20:0\n";
    EXPECT_EQ(r.out,
              Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + summary + Q_PAIR);
}

// Each input stops at a different question, which must be the last one printed before the
// abandonment message. Blank lines count as no answer at all. With "salon 0 0" the values are
// already drawn and shown when the input runs out, and still nothing may be written.
TEST(Dialogs, EndOfInputAbandonsAndWritesNothing)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", Q_NAME},
        {"  \n\n", Q_NAME},
        {"salon", Q_NAME + Q_TYPE},
        {"salon 0 7", Q_NAME + Q_TYPE + Q_SENSE + Q_SENSE}, // after a rejected answer
        {"salon 0 x", Q_NAME + Q_TYPE + Q_SENSE + " x" + Q_SENSE},
        {"salon 0 0", Q_NAME + Q_TYPE + Q_SENSE + "{drawn}" + Q_AUTO},
        {"salon 1 0 5", Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP},
        {"salon 1 0 5 4 0 0 10 20 420",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + LAST_SIX},
        {"salon 2 0 0 0 0 0 0 x",
         Q_NAME + Q_TYPE + Q_SENSE + "{drawn}" + LAST_SIX + " x" + Q_ABS_PM},
    };
    for (const auto &[input, out] : cases) {
        install in;
        run_result r = in.run({"1", "init"}, input);
        EXPECT_EQ(r.out, with_draws(out + ABANDONED, drawn_in(r.out))) << input;
        // Running out of answers is an ordinary end, not a failure of the program.
        EXPECT_EQ(r.status, 0) << input;
        // Counts every entry of the directory rather than looking for the two known names, so a
        // temporary file left behind fails the test too.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in.dir),
                                std::filesystem::directory_iterator()),
                  0)
            << input;
    }
}

TEST(Dialogs, InitOnAnExistingShutterChangesNothing)
{
    install in;
    in.shutter(2, "cuisine 291 0 0 1 0 30 15 450 990", "42");
    // A full set of valid answers is supplied, so that a program which went on with the dialogue
    // would show more questions and overwrite the files.
    run_result r = in.run({"2", "init"}, "autre 1 0 5 4 0 0 0 0 0 0 n");
    EXPECT_EQ(r.out, EXISTS);
    EXPECT_EQ(in.read(config_of(2)), "cuisine 291 0 0 1 0 30 15 450 990");
    EXPECT_EQ(in.read(counter_of(2)), "42");
}

TEST(Dialogs, InitClearsAHalfShutter)
{
    // The flag chooses which of the two files exists beforehand: the counter alone, or the
    // settings alone.
    for (bool counter_half : {true, false}) {
        install in;
        std::string half = counter_half ? counter_of(2) : config_of(2);
        in.write(half, counter_half ? "42" : "cuisine 291 0 0 1 0 30 15 450 990");
        run_result r = in.run({"2", "init"}, "garage 1 0 5 4 0 0 0 0 0 0 n");
        std::string summary = in.run({"2", "disp"}).out;
        // The leftover is removed and reported before the first question, so the rest of the
        // transcript is that of an ordinary creation.
        EXPECT_EQ(r.out, "destruction " + in.dir + half + " \n" + Q_NAME + Q_TYPE + Q_SENSE +
                             Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + summary + Q_PAIR)
            << half;
        // The values are those of the new answers; the old counter 42 or the old settings showing
        // here would mean the leftover survived.
        EXPECT_EQ(in.read(config_of(2)), "garage 4 1 0 0 0 0 0 0 0");
        EXPECT_EQ(in.read(counter_of(2)), "5");
    }
}

// The settings path is a directory that cannot be removed nor written over:
// the counter file written first is taken back, the read-back reports both,
// and pairing is not offered.
TEST(Dialogs, FailedReadBackOffersNoPairing)
{
    install in;
    // The inner directory keeps the settings path from being empty, so a plain removal fails, and
    // a file cannot be renamed onto a directory.
    std::filesystem::create_directories(in.dir + config_of(1) + "/keep");
    // The two trailing yes answers would start the pairing if the question were asked, so its
    // absence from the transcript is meaningful.
    run_result r = in.run({"1", "init"}, "garage 1 0 5 4 0 0 0 0 0 0 o o");
    EXPECT_EQ(r.out, "destruction " + in.dir + config_of(1) + " \n" + Q_NAME + Q_TYPE + Q_SENSE +
                         Q_PIN_DOWN + Q_PIN_UP + LAST_SIX + "format du fichier config " + in.dir +
                         config_of(1) + " incorrect pour le volet 1 \nfichier " + in.dir +
                         counter_of(1) + " non trouvé\n");
    EXPECT_FALSE(in.exists(counter_of(1)));
}

// Pins from 0 to 40 that the board has no line for (17 to 20, 32 and over)
// are asked again with the valid ones named; 41 is out of bounds as before,
// asked again without a word.
TEST(Dialogs, WiredPinsWithoutALineAreAskedAgain)
{
    // Trace of "0 20 32 31": 0 is accepted for lowering, 20 and 32 are each refused with the list
    // of valid pins, and 31 is accepted for raising. The counter file then holds 0 and the address
    // field 31.
    const struct {
        std::string answers; // for lowering then raising, each ending accepted
        std::string out;     // between the sense question and the automation one
        std::string counter, address;
    } cases[] = {
        {"17 5 4", Q_PIN_DOWN + NO_LINE + Q_PIN_DOWN + Q_PIN_UP, "5", "4"},
        {"0 20 32 31", Q_PIN_DOWN + Q_PIN_UP + NO_LINE + Q_PIN_UP + NO_LINE + Q_PIN_UP, "0", "31"},
        {"40 41 16 21", Q_PIN_DOWN + NO_LINE + Q_PIN_DOWN + Q_PIN_DOWN + Q_PIN_UP, "16", "21"},
    };
    for (const auto &c : cases) {
        install in;
        run_result r = in.run({"1", "init"}, "garage 1 0 " + c.answers + " 0 0 0 0 0 0 n\n");
        EXPECT_EQ(r.out,
                  Q_NAME + Q_TYPE + Q_SENSE + c.out + LAST_SIX + in.run({"1", "disp"}).out + Q_PAIR)
            << c.answers;
        EXPECT_EQ(in.read(counter_of(1)), c.counter) << c.answers;
        EXPECT_EQ(in.read(config_of(1)), "garage " + c.address + " 1 0 0 0 0 0 0 0") << c.answers;
    }
}

// A crash while the files are written (the counter file is the first write,
// the settings file the second) leaves at most the counter file, whole, and
// the next init clears it; a crash after both leaves the complete shutter.
TEST(Dialogs, InterruptedInitLeavesAtMostTheCounter)
{
    const std::string answers = "garage 1 0 5 4 0 0 0 0 0 0 n";
    const std::string settings = "garage 4 1 0 0 0 0 0 0 0";
    const struct {
        // Step at which the program is killed. A suffix of :2 means the second time that step is
        // reached, so the settings file; without a suffix it is the first time, the counter file.
        const char *point;
        bool counter, config;
    } cases[] = {
        {"tmp-created", false, false},    {"before-rename", false, false},
        {"after-rename", true, false},    {"tmp-created:2", true, false},
        {"before-rename:2", true, false}, {"after-rename:2", true, true},
    };
    for (const auto &c : cases) {
        // The build with the fault hooks is needed here, as the installed program ignores the
        // variable.
        install in(OMBRIX_FAULTS_BIN);
        run_result r = in.run({"1", "init"}, answers, {std::string("OMBRIX_FAULT=") + c.point});
        // Death by a signal is reported as 128 plus its number, so this proves that the fault
        // point was reached and the run did not simply finish.
        EXPECT_EQ(r.status, 128 + SIGKILL) << c.point;
        // A file appears under its own name only with the rename: a cut before it leaves the
        // target absent, a cut after it leaves the target complete.
        EXPECT_EQ(in.exists(counter_of(1)), c.counter) << c.point;
        EXPECT_EQ(in.exists(config_of(1)), c.config) << c.point;
        if (c.counter) {
            EXPECT_EQ(in.read(counter_of(1)), "5") << c.point;
        }
        if (c.config) {
            EXPECT_EQ(in.read(config_of(1)), settings) << c.point;
        }

        // The same answers again with no fault set. What the first run left decides the opening of
        // this one: a refusal if both files are there, a removal line if only the counter is, the
        // first question if neither is.
        r = in.run({"1", "init"}, answers);
        std::string first_line = r.out.substr(0, r.out.find('\n') + 1);
        if (c.config)
            EXPECT_EQ(r.out, EXISTS) << c.point;
        else if (c.counter)
            EXPECT_EQ(first_line, "destruction " + in.dir + counter_of(1) + " \n") << c.point;
        else
            EXPECT_EQ(r.out.rfind(Q_NAME, 0), 0u) << c.point;
        // Whatever the cut, the shutter is whole at this point, either from the first run or from
        // the second.
        EXPECT_EQ(in.read(config_of(1)), settings) << c.point;
        EXPECT_EQ(in.read(counter_of(1)), "5") << c.point;
    }
}

// Creations within one second, as from a script, draw independent values:
// the clock plays no part. (A drawn address that another shutter holds is
// drawn again: Callers.AddressTakenMeanwhileIsDrawnAgain.)
TEST(Dialogs, DrawsDoNotFollowTheClock)
{
    constexpr int COUNT = 6;
    std::set<int> codes, addresses;
    for (int i = 0; i < COUNT; ++i) {
        // A new installation for each draw, so no other shutter exists and the redraw of an
        // address already taken cannot be what makes the values differ.
        install in;
        // The answers stop after the sense, just far enough for both values to be drawn and
        // printed before the dialogue is abandoned.
        run_result r = run_at(in, STAMP, {"1", "init"}, "v 0 0");
        draws d = drawn_in(r.out);
        EXPECT_GE(d.rc, 0);
        EXPECT_GE(d.addr, 0);
        EXPECT_EQ(r.out, Q_NAME + Q_TYPE + Q_SENSE + drawn(d.rc, d.addr) + Q_AUTO + ABANDONED);
        codes.insert(d.rc);
        addresses.insert(d.addr);
    }
    // Six addresses make 15 pairs over about 16.7 million values, so with even draws a chance
    // repeat is about one in a million.
    EXPECT_EQ(addresses.size(), size_t(COUNT));
    // Codes go no higher than 100, so a repeat among six is plausible; the test only refuses that
    // all of them are equal.
    EXPECT_GT(codes.size(), 1u);
}

// A wired shutter with raising pin 4. Its lowering pin is not in this line; the tests give it as
// the content of the counter file.
const std::string WIRED = "garage 4 1 0 1 0 30 15 450 990";

// End of a deletion in which both removals succeed. The order is fixed, counter first, so an
// interruption between them leaves the settings alone.
std::string deletion_tail(const install &in, int n)
{
    return SECOND_STAGE + "\nDestruction du fichier " + in.dir + counter_of(n) + "\n" +
           "\nDestruction du fichier " + in.dir + config_of(n) + "\n";
}

TEST(Dialogs, DeletionAnswers)
{
    // The cases show that a word beginning with o or y, in either case and of some length, is a
    // yes, and that "n", "non", "x" or no answer at all is a no.
    struct del_case {
        std::string input;
        bool removed;
        std::string middle; // after the first question, before the second stage
    } cases[] = {
        {"n", false, ""},
        {"non", false, ""},
        {"x", false, ""},
        {"", false, ""},
        {"o n", true, Q_UNPAIR},
        {"Oui n", true, Q_UNPAIR},
        {"OUI n", true, Q_UNPAIR},
        {"yes n", true, Q_UNPAIR},
        {"Y n", true, Q_UNPAIR},
        {"ouiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii n", true, Q_UNPAIR},
        {"\n\no\n", true, Q_UNPAIR}, // end of input at the second question is no
        {"o o n", true, Q_UNPAIR + UNPAIR_TEXT + Q_CONTINUE},
        {"o o o", true, Q_UNPAIR + UNPAIR_TEXT + Q_CONTINUE}, // wired: nothing is sent
    };
    for (const del_case &c : cases) {
        install in;
        in.shutter(4, WIRED, "5");
        // Taken before the deletion, as there is nothing left to display afterwards.
        std::string summary = in.run({"4", "disp"}).out;
        run_result r = in.run({"4", "del"}, c.input);
        // After a no, the transcript ends at the first question. After a yes, the files go
        // whatever is answered about the physical unpairing.
        EXPECT_EQ(r.out, summary + Q_SURE + (c.removed ? c.middle + deletion_tail(in, 4) : ""))
            << c.input;
        EXPECT_EQ(in.exists(config_of(4)), !c.removed) << c.input;
        EXPECT_EQ(in.exists(counter_of(4)), !c.removed) << c.input;
        EXPECT_EQ(r.status, 0);
    }
}

// Both removals are attempted and reported, counter file first. As root the
// directory's permissions do not stop a removal, so the program then runs as
// nobody.
TEST(Dialogs, DeletionReportsFilesThatStay)
{
    install in;
    in.shutter(4, WIRED, "5");
    std::string summary = in.run({"4", "disp"}).out;
    // Lets an unprivileged user pass through the root of the installation to reach the program and
    // its files.
    chmod(in.root.c_str(), 0755);
    // Removing a file needs write permission on its directory, not on the file, so taking that
    // permission away blocks both removals while the files stay readable.
    chmod(in.dir.c_str(), 0555);
    run_result r;
    if (geteuid() == 0)
        r = run_program("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", in.prog, "4", "del"},
                        "o n", {}, in.root);
    else
        r = in.run({"4", "del"}, "o n");
    EXPECT_EQ(r.out, summary + Q_SURE + Q_UNPAIR + SECOND_STAGE + "\nLe fichier : " + in.dir +
                         counter_of(4) + " n'a pas pu etre détruit\n" + "\nLe fichier : " + in.dir +
                         config_of(4) + " n'a pas pu etre détruit\n");
    // Both files must keep their contents, not just their names.
    EXPECT_EQ(in.read(counter_of(4)), "5");
    EXPECT_EQ(in.read(config_of(4)), WIRED);
}

struct frame_code {
    int command, rolling_code, address;
    // Memberwise comparison, which lets whole lists of frames be compared in one expectation.
    bool operator==(const frame_code &) const = default;
};

// Frames on the transmitter pin, one entry per frame, repeats included.
std::vector<frame_code> frames_sent(const std::string &trace_path)
{
    rts_trace::vcd v = rts_trace::parse_vcd(read_file_text(trace_path));
    // The trace has to be readable even in the cases that expect no frame; otherwise an absent
    // trace would pass for silence on the pin.
    EXPECT_TRUE(v.ok) << trace_path;
    std::vector<frame_code> out;
    for (const rts_trace::frame_seen &f : rts_trace::decode(rts_trace::runs_of(v, 29))) {
        // A damaged frame is reported but still added to the list, so the comparison that follows
        // shows everything that was sent.
        EXPECT_TRUE(f.manchester_ok && f.checksum_ok());
        out.push_back({f.command(), f.rolling_code(), f.address()});
    }
    return out;
}

const int RTS_PROG_COMMAND = 8;

TEST(Dialogs, PairingAfterCreation)
{
    const std::string tail = LAST_SIX + "@" + Q_PAIR + PAIR_TEXT + Q_CONTINUE;
    const std::string radio_head = Q_NAME + Q_TYPE + Q_SENSE + "{drawn}";
    struct pair_case {
        std::string input, out;
        bool pairs; // a programming command goes out
        // Left empty when pairing takes place, because the expected value is then worked out from
        // the drawn code.
        std::string counter;
    } cases[] = {
        {"cuisine 0 0 1 0 30 15 450 990 o o", radio_head + tail, true, ""},
        {"salon 2 1 1 0 30 15 450 990 o o", radio_head + tail, true, ""},
        {"cuisine 0 0 1 0 30 15 450 990 o n", radio_head + tail, false, "{rc}"},
        {"garage 1 0 5 4 1 0 30 15 450 990 o o",
         Q_NAME + Q_TYPE + Q_SENSE + Q_PIN_DOWN + Q_PIN_UP + tail, false, "5"},
    };
    for (const pair_case &c : cases) {
        install in;
        // Kept in the root of the installation, outside the configuration directory that holds the
        // shutter files.
        const std::string trace = in.root + "/pins.vcd";
        run_result r = in.run({"1", "init"}, c.input, {"OMBRIX_GPIO_TRACE=" + trace});
        draws d = drawn_in(r.out);
        // The frame carries the code as it was drawn, before the counter advances, and only the
        // low 24 bits of the address: a drawn 16777216 would go out as 0.
        const frame_code prog{RTS_PROG_COMMAND, d.rc, d.addr & 0xFFFFFF};
        std::vector<frame_code> expected;
        if (c.pairs)
            expected.assign(3, prog);
        EXPECT_EQ(frames_sent(trace), expected) << c.input;
        // Pairing uses up one code: if 37 was drawn, the three frames carry 37 and the file then
        // holds 38. Without pairing the drawn code, or the pin of a wired shutter, stays as it
        // was.
        std::string counter = c.pairs ? std::to_string(d.rc + 1) : with_draws(c.counter, d);
        EXPECT_EQ(in.read(counter_of(1)), counter) << c.input;
        // The summary shows the counter as it was read back, before pairing.
        write_file_text(in.dir + counter_of(1), c.pairs ? std::to_string(d.rc) : counter);
        EXPECT_EQ(r.out, with_draws(expand_summary(c.out, in.run({"1", "disp"}).out), d))
            << c.input;
    }
}

TEST(Dialogs, PairingAtDeletion)
{
    // A somfy + stop shutter, yet one yes to the unpairing sends a single transmission of three
    // frames, not the command and stops of a movement.
    const std::string radio = "cuisine 291 2 0 1 0 30 15 450 990";
    const frame_code prog{RTS_PROG_COMMAND, 42, 291};
    struct unpair_case {
        std::string settings, input;
        // Frames go out only for a radio shutter and three yes answers; the wired one accepts the
        // same answers and sends nothing.
        std::vector<frame_code> frames;
    } cases[] = {
        {radio, "o o o", {prog, prog, prog}},
        {radio, "o o n", {}},
        {radio, "o n", {}},
        {WIRED, "o o o", {}},
    };
    for (const unpair_case &c : cases) {
        install in;
        in.shutter(4, c.settings, "42");
        std::string summary = in.run({"4", "disp"}).out;
        const std::string trace = in.root + "/pins.vcd";
        run_result r = in.run({"4", "del"}, c.input, {"OMBRIX_GPIO_TRACE=" + trace});
        EXPECT_EQ(frames_sent(trace), c.frames) << c.settings << " / " << c.input;
        // A no to the second question skips the instructions and the last question. "o o n" prints
        // both and then sends nothing.
        std::string middle = c.input == "o n" ? Q_UNPAIR : Q_UNPAIR + UNPAIR_TEXT + Q_CONTINUE;
        EXPECT_EQ(r.out, summary + Q_SURE + middle + deletion_tail(in, 4)) << c.input;
        // The files are removed in every case, whether or not the unpairing was sent.
        EXPECT_FALSE(in.exists(counter_of(4)));
        EXPECT_FALSE(in.exists(config_of(4)));
    }
}

} // namespace
