#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace fs = std::filesystem;

std::vector<std::string> program_env(const std::vector<std::string> &extra, const std::string &cwd)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string v(*e);
        if (v.rfind("OMBRIX_", 0) != 0 && v.rfind("PWD=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("OMBRIX_GPIO=sim");
    env.push_back("OMBRIX_GPIO_CLOCK=virtual");
    env.push_back("PWD=" + cwd);
    for (const std::string &x : extra) {
        std::string name = x.substr(0, x.find('='));
        std::erase_if(env, [&](const std::string &v) { return v.rfind(name + "=", 0) == 0; });
        if (x.find('=') != std::string::npos)
            env.push_back(x);
    }
    return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

run_result run_program(const std::string &prog, const std::vector<std::string> &args,
                       const std::string &input, const std::vector<std::string> &env,
                       const std::string &cwd, const std::string &argv0)
{
    std::string dir = cwd.empty() ? fs::path(prog).parent_path().string() : cwd;
    std::vector<std::string> argv{argv0.empty() ? prog : argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = program_env(env, dir);
    std::vector<char *> cargv = c_strings(argv), cenv = c_strings(envv);

    // Close-on-exec: a program started meanwhile by another thread must not
    // keep these ends open, or this one would never see the end of its input.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execve(prog.c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);

    run_result r;
    size_t sent = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (poll(fds, in[1] >= 0 ? 3 : 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_outputs;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
            if (n > 0)
                sent += size_t(n);
            if (n <= 0 || sent == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

install::install(const char *program)
{
    char tmpl[] = "/tmp/ombrix-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    root = tmpl;
    prog = root + "/ombrix";
    dir = root + "/config/";
    fs::create_directory(dir);
    fs::copy_file(program, prog);
}

install::~install()
{
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

void install::write(const std::string &name, const std::string &content) const
{
    write_file_text(dir + name, content);
}

std::string install::read(const std::string &name) const { return read_file_text(dir + name); }

bool install::exists(const std::string &name) const { return fs::exists(dir + name); }

void install::shutter(int n, const std::string &settings, const std::string &counter) const
{
    write(std::to_string(n) + "_config.txt", settings);
    write(std::to_string(n) + "_RLC", counter);
}

run_result install::run(const std::vector<std::string> &args, const std::string &input,
                        const std::vector<std::string> &env) const
{
    return run_program(prog, args, input, env, root);
}

std::string settings(int32_t address, int type, int sense)
{
    return "volet " + std::to_string(address) + " " + std::to_string(type) + " " +
           std::to_string(sense) + " 1 0 30 15 450 990";
}

std::string read_file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file_text(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}
