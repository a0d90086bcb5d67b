// ombrix-hub --restore: a backup copy back into config/, every rolling code
// ahead of what the copy holds.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/base.h"
#include "commands/commands.h"
#include "hub/backup.h"
#include "hub/hub.h"
#include "hub/hub_texts.h"
#include "records/kinds.h"
#include "records/records.h"

namespace {

// One day in seconds, held against the newest counter file's age once the restore is done.
constexpr time_t OLD_COPY_S = 24 * 3600;

// One shutter of the copy, filled by read_copy and consumed by write_all: s is the parsed form,
// used for checks and messages, while settings_text is what gets written back. code is the counter
// as the copy holds it, next the one to write.
struct restored {
    int n = 0;
    volet_settings s;
    std::string settings_text;
    int32_t code = 0, next = 0;
    bool radio = false;
};

// Hands status back so that a caller can print and return in one statement.
int refuse(int status, const std::string &message)
{
    std::fprintf(stderr, "%s%s", HUB_ERR_PREFIX, message.c_str());
    return status;
}

// Binary mode keeps the bytes as they are. A file that does not open gives false; an empty one
// gives true and an empty string.
bool read_text(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return bool(in);
}

// b is ahead of a, counters wrapping as the 16 bits sent do.
bool ahead(int32_t a, int32_t b) { return int32_t(uint32_t(b) - uint32_t(a)) > 0; }

std::string stamp(time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Everything of the copy read and checked before anything is written.
int read_copy(const std::string &from, std::vector<restored> &out, time_t &newest)
{
    newest = 0;
    for (int n : shutter_numbers(from)) {
        restored r;
        r.n = n;
        int settings = read_settings_file(n, from, r.s);
        int counter = read_counter_file(n, from, r.code);
        // Both files must read: a shutter with only one of them refuses the whole copy.
        if (settings != FILE_READ || counter != FILE_READ)
            return refuse(2, strf(HUB_RESTORE_BAD_COPY, from.c_str()) +
                                 read_error(n, from, KIND_CONFIG, settings) +
                                 read_error(n, from, KIND_COUNTER, counter));
        const shutter_kind *kind = kind_of(r.s.type);
        if (kind == nullptr)
            return refuse(2, strf(HUB_RESTORE_BAD_TYPE, n, from.c_str(), r.s.type));
        if (!read_text(get_nom_fichier_volet(n, from, KIND_CONFIG), r.settings_text))
            return refuse(2, strf(HUB_RESTORE_BAD_COPY, from.c_str()));
        r.radio = kind->drive == DRIVE_RADIO;
        // The sum is made unsigned because signed overflow is undefined. A wired shutter keeps its
        // counter unchanged.
        r.next = r.radio ? int32_t(uint32_t(r.code) + uint32_t(RESTORE_CODE_MARGIN)) : r.code;
        struct stat st;
        // Keeps the latest counter time of all the shutters, the date later shown for the copy; a
        // failed stat just leaves it as it was.
        if (stat(get_nom_fichier_volet(n, from, KIND_COUNTER).c_str(), &st) == 0 &&
            st.st_mtime > newest)
            newest = st.st_mtime;
        out.push_back(r);
    }
    if (out.empty())
        return refuse(2, strf(HUB_RESTORE_EMPTY, from.c_str()));
    return 0;
}

// Under the lock: the files of every shutter, the counter first, so that a
// cut leaves a shutter that does not load rather than one with an old code.
int write_all(std::vector<restored> &items, const std::string &dir, bool force)
{
    // Shutters already there stop the restore unless force is set; with 1 and 3 present the
    // message lists "1, 3".
    std::vector<int> present = shutter_numbers(dir);
    if (!present.empty() && !force) {
        std::string list;
        for (int n : present)
            list += (list.empty() ? "" : ", ") + std::to_string(n);
        return refuse(2, strf(HUB_RESTORE_NOT_EMPTY, dir.c_str(), list.c_str()));
    }
    for (restored &r : items) {
        // Overwriting the same remote never takes its code back.
        volet_settings cur;
        int32_t cur_code = 0;
        // Only the same address counts, since another remote's counter says nothing about this
        // one. With next at 150, a present code of 200 is 50 ahead and is kept; one of 120 gives
        // -30 and 150 is written.
        if (r.radio && read_settings_file(r.n, dir, cur) == FILE_READ &&
            read_counter_file(r.n, dir, cur_code) == FILE_READ && cur.adresse == r.s.adresse &&
            ahead(r.next, cur_code))
            r.next = cur_code;
        // The || stops at the first failure, so the settings are not written when the counter
        // could not be. Shutters handled earlier in the loop stay restored.
        if (write_file_atomic(get_nom_fichier_volet(r.n, dir, KIND_COUNTER),
                              std::to_string(r.next)) != 0 ||
            write_file_atomic(get_nom_fichier_volet(r.n, dir, KIND_CONFIG), r.settings_text) != 0)
            return refuse(1, strf(HUB_RESTORE_WRITE, r.n, dir.c_str(), std::strerror(errno)));
        // The last figure is the real advance over the copy, larger than the margin when the
        // present code was kept.
        if (r.radio)
            std::printf(HUB_RESTORE_RADIO, r.n, r.s.nom.c_str(), r.code, r.next,
                        int32_t(uint32_t(r.next) - uint32_t(r.code)));
        else
            std::printf(HUB_RESTORE_WIRED, r.n, r.s.nom.c_str());
    }
    return 0;
}

} // namespace

// Returns 0 when done, 2 when refused before any write, 1 when a write failed.
int hub_restore(const std::string &from_arg, const hub_config &cfg, bool force)
{
    // The slash is added once: "/b" and "/b/" both give "/b/". An empty argument stays empty, to
    // be refused below instead of becoming the root.
    std::string from = from_arg.empty() || from_arg.back() == '/' ? from_arg : from_arg + "/";
    if (from.empty() || check_dir_config(from) != 0)
        return refuse(2, strf(HUB_RESTORE_NO_COPY, from_arg.c_str()));
    if (check_dir_config(cfg.config_dir) != 0)
        return refuse(2, strf(HUB_ERR_NO_DIR, cfg.config_dir.c_str()));
    std::vector<restored> items;
    time_t newest = 0;
    if (int rc = read_copy(from, items, newest); rc != 0)
        return rc;
    int fd = lock_config(cfg.config_dir);
    int rc = write_all(items, cfg.config_dir, force);
    // Released before rc is looked at, so a refusal also gives the lock back.
    unlock_config(fd);
    if (rc != 0)
        return rc;
    std::printf(HUB_RESTORE_DONE, items.size(), from.c_str(), cfg.config_dir.c_str(),
                stamp(newest).c_str(), int(RESTORE_CODE_MARGIN));
    // A copy 25 hours old gets the extra message, one of exactly 24 hours does not.
    if (std::time(nullptr) - newest > OLD_COPY_S)
        std::printf(HUB_RESTORE_OLD, stamp(newest).c_str(), int(RESTORE_CODE_MARGIN));
    std::fflush(stdout);
    return 0;
}
