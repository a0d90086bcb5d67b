// Where the shutter files are: config/ beside the program, for every
// program of the family.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "records/records.h"

namespace ombrix::records {
using namespace ombrix::base;

namespace {

std::string current_dir()
{
    char buf[PATH_SIZE * 4];
    return getcwd(buf, sizeof buf) != nullptr ? buf : ".";
}

// A link to the program stands for the file it leads to: whatever path
// reached the program, its config/ is the one beside the program file, or
// two callers would advance two copies of one remote's rolling code.
std::string beside_real_file(const std::string &base, const std::string &name)
{
    struct stat st;
    std::string path = base + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return base;
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return base;
    std::string file(real);
    return file.substr(0, file.rfind('/') + 1);
}

} // namespace

const char *pwd_if_current(const char *pwd)
{
    struct stat named, here;
    if (pwd == nullptr || pwd[0] != '/' || stat(pwd, &named) != 0 || stat(".", &here) != 0)
        return nullptr;
    return named.st_dev == here.st_dev && named.st_ino == here.st_ino ? pwd : nullptr;
}

std::string program_dir()
{
    char buf[PATH_SIZE * 4];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (len <= 0)
        return "";
    std::string exe(buf, size_t(len));
    return exe.substr(0, size_t(position_car(exe, false, '/')) + 1);
}

int position_car(const std::string &text, bool forward, char c)
{
    size_t i = forward ? text.find(c) : text.rfind(c);
    return i == std::string::npos ? -1 : int(i);
}

// Beside the program: absolute paths keep their directory; a bare name (run
// through PATH) is located by the kernel; any other relative path is taken
// from the working directory. A path that names a link is followed to the
// program file.
std::string get_dir_config(const char *pwd, const char *program)
{
    std::string prog(program);
    std::string base;
    int last = position_car(prog, false, '/');
    if (!prog.empty() && prog[0] == '/') {
        base = prog.substr(0, size_t(last) + 1);
    } else if (last < 0) {
        base = program_dir();
        if (base.empty())
            base = current_dir() + "/";
        return base + "config/";
    } else {
        std::string rel = prog.substr(0, size_t(last) + 1);
        if (rel.rfind("./", 0) == 0)
            rel.erase(0, 2);
        base = (pwd != nullptr ? std::string(pwd) : current_dir()) + "/" + rel;
    }
    return beside_real_file(base, prog.substr(size_t(last) + 1)) + "config/";
}

int check_dir_config(const std::string &path)
{
    if (path.size() >= size_t(PATH_SIZE))
        return 1;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return 1;
    closedir(d);
    return 0;
}

} // namespace ombrix::records
