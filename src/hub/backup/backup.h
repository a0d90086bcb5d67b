// The backup of config/: every shutter's two files mirrored into a directory
// of another medium (a USB key, a network share), so that a lost SD card
// loses no rolling code; and the restore of such a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hub/hub.h"

namespace ombrix::hub {

struct hub_config;
class hub_clock;

// The mirror's pace, in milliseconds.
struct backup_timing {
    int64_t write_gap_ms; // at most one write of a file in this time, however many changes
    int64_t retry_ms;     // a failed copy is tried again this soon
    int64_t log_gap_ms;   // one journal line at most this often while it fails
    int64_t resync_ms;    // every copy is read again at least this often (an event missed)
    int64_t check_ms;     // the copy's names and its directory are looked at this often (a
                          // key swapped or emptied under the hub)
};
inline constexpr backup_timing BACKUP = {1000, 5000, 60000, 60000, 1000};

// The status of a copy that holds every file of config/ at its latest
// version (or the one before, while the write gap holds the latest back).
inline constexpr char BACKUP_STATUS_OK[] = "ok";

// Mirrors config_dir's shutter files (N_config.txt, N_RLC) into dir, only
// ever forward: a file that differs is written through overwrite_file, a
// copy is removed only when this mirror was told its file left config_dir
// (deleted()), and nothing else of dir is touched. A config_dir without
// shutters beside a copy with some is a card to restore: nothing is copied
// and the status says so. dir is never created (a missing directory is an
// unmounted key, and the copy must not go to the card), never followed
// when it is a link, and only its regular files are opened.
class backup_mirror {
  public:
    using clock = std::function<int64_t()>; // milliseconds, steady
    using logger = std::function<void(const std::string &)>;
    // Defaults: the steady clock, and hub_log; waits: the clock the
    // thread's waits are on (the hub's, whose now is the one given), else
    // the monotonic clock.
    backup_mirror(std::string config_dir, std::string dir, clock now = {}, logger log = {},
                  hub_clock *waits = nullptr);
    ~backup_mirror();
    backup_mirror(const backup_mirror &) = delete;
    backup_mirror &operator=(const backup_mirror &) = delete;

    // Anything in config_dir may have changed (events were lost): the
    // thread's next step reads every file again. Never blocks on a disk.
    void changed();
    // name was written, created or moved into config_dir: the next step
    // reads that file again, and only that one. Never blocks.
    void changed(const std::string &name);
    // name left config_dir while the hub watched (its inotify event, or the
    // hub's own deletion): its copy may go. Never blocks.
    void deleted(const std::string &name);
    // Does what is due at the clock's now; the milliseconds until the next
    // thing due. The thread of start() calls it, or a test with its clock.
    int64_t step();
    // "ok", or the French cause of the failure; "" before the first step.
    std::string status() const;
    // Called by step (the mirror's thread) each time the status changes,
    // the first time included. Set it before start().
    void on_status(std::function<void(const std::string &)> listener);

    // A thread of its own that steps, watching config_dir (inotify) unless
    // told otherwise (the hub's watcher tells it through changed and
    // deleted); 0, or 1 with a French message.
    hub_result start(bool watch = true);
    // Ends the thread, then writes what the write gap still held back.
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// ombrix-hub --restore FROM [--force]: puts a copy back into cfg.config_dir.
// Every radio shutter's rolling code goes RESTORE_CODE_MARGIN ahead of the
// copy's (the commands sent after the copy was taken), or stays at the
// furthest code config_dir held for its remote. Refuses with 2, nothing
// written and the file named: a config_dir that already holds a shutter
// unless force; a copy that does not read whole, holds anything but regular
// files under a shutter's name, a file over MAX_FILE_BYTES, a counter not as
// ombrix writes it, two shutters of one remote, or the remote of a shutter
// kept in config_dir; a copy that is config_dir itself. A cut at any step
// leaves no shutter loading behind its remote. 0, 1 (a write failed) or 2;
// prints in French what it did, whether or not anyone reads it.
int hub_restore(const std::string &from, const hub_config &cfg, bool force);

// The copy lags config/ by at most a write gap while the hub runs; in that
// time one transmitter sends at most 3 or 4 codes (a train takes about
// half a second; a Somfy + stop shutter spends 3 codes on an order).
// Receivers take a code up to about 100 ahead of the last one they heard
// and ignore any further one: 50 ahead stays in that window with half of
// it to spare, and still covers a copy that missed up to 50 commands (a
// backup failed for a day or two of automation).
inline constexpr int32_t RESTORE_CODE_MARGIN = 50;

} // namespace ombrix::hub
