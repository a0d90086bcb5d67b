// Where the shutter files are: config/ beside the program, for every
// program of the family.
#include <dirent.h>
#include <unistd.h>

#include "records/records.h"

namespace {

std::string current_dir()
{
    char buf[PATH_SIZE * 4];
    return getcwd(buf, sizeof buf) != nullptr ? buf : ".";
}

} // namespace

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
// from the working directory.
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
    } else {
        std::string rel = prog.substr(0, size_t(last) + 1);
        if (rel.rfind("./", 0) == 0)
            rel.erase(0, 2);
        base = (pwd != nullptr ? std::string(pwd) : current_dir()) + "/" + rel;
    }
    return base + "config/";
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
