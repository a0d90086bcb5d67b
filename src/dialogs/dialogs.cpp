// Console prompts, random values, and the creation and deletion dialogues.
#include "dialogs/dialogs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "base/base.h"
#include "base/fd.h"
#include "commands/commands.h"
#include "dialogs/texts.h"
#include "gpio/gpio.h"
#include "records/kinds.h"
#include "records/records.h"

namespace ombrix::dialogs {
using namespace ombrix::base;
using namespace ombrix::gpio;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

namespace {

constexpr int32_t PIN_MAX = 40;
constexpr uint32_t ADDRESS_MASK = 0xFFFFFF;
// Redraws of an address that is taken before the next free one is used.
constexpr int ADDRESS_REDRAWS = 1000;

// A NUL byte ends a word too: text written with it would stop there, and a
// name cut short would leave a settings line that does not read back.
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0'; }

void prompt(const char *question)
{
    std::fputs(question, stdout);
    std::fflush(stdout);
}

// Echoes each non-digit of the answer with a blank before it; a UTF-8
// sequence is echoed whole so the output stays valid text.
bool echo_non_digits(const std::string &w, size_t from)
{
    bool all_digits = true;
    for (size_t i = from; i < w.size(); ++i) {
        if (w[i] >= '0' && w[i] <= '9')
            continue;
        all_digits = false;
        size_t len = 1;
        if ((unsigned char)w[i] >= 0xC0)
            while (i + len < w.size() && ((unsigned char)w[i + len] & 0xC0) == 0x80)
                ++len;
        std::fputc(' ', stdout);
        std::fwrite(w.data() + i, 1, len, stdout);
        i += len - 1;
    }
    return all_digits;
}

bool within(int32_t v, int32_t lo, int32_t hi)
{
    return (lo == NO_BOUND || v >= lo) && (hi == NO_BOUND || v <= hi);
}

// Low 24 bits of the addresses of the other radio shutters of the directory:
// those are what a receiver recognises.
std::set<uint32_t> radio_addresses(int n, const std::string &dir)
{
    std::set<uint32_t> used;
    for (int other : shutter_numbers(dir)) {
        volet_settings s;
        if (other != n && read_settings_file(other, dir, s) == FILE_READ && is_radio_kind(s.type))
            used.insert(uint32_t(s.adresse) & ADDRESS_MASK);
    }
    return used;
}

// Two receivers paired with one address would obey each other's remote:
// an address that is taken is drawn again (in a directory that holds
// almost every address, the next free one is taken instead).
int32_t free_address(int32_t drawn, int n, const std::string &dir)
{
    std::set<uint32_t> used = radio_addresses(n, dir);
    uint32_t a = uint32_t(drawn);
    for (int i = 0; i < ADDRESS_REDRAWS && used.count(a & ADDRESS_MASK) != 0; ++i)
        a = uint32_t(get_random(ADDRESS_RANGE));
    for (uint32_t i = 0; i <= ADDRESS_MASK && used.count(a & ADDRESS_MASK) != 0; ++i)
        a = (a + 1) & ADDRESS_MASK;
    return int32_t(a);
}

// Uniform random bits from the kernel; two creations in the same second, or
// on two boards, draw independent values.
uint32_t random_bits()
{
    uint32_t v = 0;
    for (;;) {
        ssize_t got = getrandom(&v, sizeof v, 0);
        if (got == ssize_t(sizeof v))
            return v;
        if (got < 0 && errno != EINTR)
            break;
    }
    unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd && read(fd.get(), &v, sizeof v) == ssize_t(sizeof v))
        return v;
    // No kernel source at all: at least two processes never draw alike.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^ (uint64_t(getpid()) << 40);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return uint32_t(x ^ (x >> 31));
}

// The wired pins the board has a line for, as ranges: "0 à 16 et 21 à 31".
std::string board_pins()
{
    std::vector<std::string> ranges;
    for (int p = 0; p <= PIN_MAX; ++p) {
        if (!gpio_pin_on_board(p))
            continue;
        int last = p;
        while (last < PIN_MAX && gpio_pin_on_board(last + 1))
            ++last;
        ranges.push_back(last == p ? std::to_string(p) : strf(MSG_PIN_RANGE, p, last));
        p = last;
    }
    std::string text;
    for (size_t i = 0; i < ranges.size(); ++i)
        text += (i == 0 ? "" : i + 1 == ranges.size() ? MSG_PIN_LAST_SEPARATOR : ", ") + ranges[i];
    return text;
}

// Pin questions: within 0 to 40, and a pin the board has a line for.
bool ask_pin(const char *question, int32_t &pin)
{
    for (;;) {
        std::optional<int32_t> v = get_int(question, 0, PIN_MAX);
        if (!v)
            return false;
        if (gpio_pin_on_board(*v)) {
            pin = *v;
            return true;
        }
        std::fputs(strf(MSG_PIN_NOT_ON_BOARD, board_pins().c_str()).c_str(), stdout);
    }
}

// Asks until an answer short enough comes; false at end of input.
bool ask_word(const char *question, std::string &w)
{
    for (;;) {
        prompt(question);
        word_status st = read_word(w, ANSWER_MAX);
        if (st != WORD_TOO_LONG)
            return st == WORD_OK;
        std::fputs(MSG_ANSWER_TOO_LONG, stdout);
    }
}

template <typename T>
bool ask(const char *question, int32_t lo, int32_t hi, T &field, bool signed_answer = false)
{
    std::optional<int32_t> v = get_int(question, lo, hi, signed_answer);
    if (v)
        field = T(*v);
    return v.has_value();
}

// The eleven questions; false at end of input. The counter file's value
// goes to counter.
bool ask_settings(int n, const std::string &dir, volet_settings &s, int32_t &counter)
{
    if (!ask_word(Q_NAME, s.nom))
        return false;
    if (!ask(Q_TYPE, 0, last_kind_type(), s.type) || !ask(Q_SENSE, 0, 1, s.sens))
        return false;
    if (is_wired_kind(s.type)) {
        if (!ask_pin(Q_PIN_DOWN, counter) || !ask_pin(Q_PIN_UP, s.adresse))
            return false;
    } else {
        counter = get_random(ROLLING_CODE_MAX);
        std::printf(MSG_DRAWN_ROLLING, counter);
        s.adresse = free_address(get_random(ADDRESS_RANGE), n, dir);
        std::printf(MSG_DRAWN_ADDRESS, s.adresse);
    }
    return ask(Q_AUTO, 0, 3, s.validation) && ask(Q_PROG, 0, 1, s.type_prog) &&
           ask(Q_SUN_MORNING, NO_BOUND, NO_BOUND, s.soleil_matin, true) &&
           ask(Q_SUN_EVENING, NO_BOUND, NO_BOUND, s.soleil_soir, true) &&
           ask(Q_ABS_MORNING, 0, NO_BOUND, s.absolu_matin) &&
           ask(Q_ABS_EVENING, 0, NO_BOUND, s.absolu_soir);
}

} // namespace

word_status read_word(std::string &word, size_t max)
{
    word.clear();
    int c;
    while ((c = std::getc(stdin)) != EOF && is_space(c)) {
    }
    if (c == EOF)
        return WORD_END;
    bool too_long = false;
    do {
        if (word.size() < max)
            word += char(c);
        else
            too_long = true;
    } while ((c = std::getc(stdin)) != EOF && !is_space(c));
    return too_long ? WORD_TOO_LONG : WORD_OK;
}

bool get_oui_non(const char *question)
{
    prompt(question);
    std::string answer;
    if (read_word(answer, YES_NO_MAX) == WORD_END)
        return false;
    change_string_to_lower(answer);
    return answer[0] == 'o' || answer[0] == 'y';
}

std::optional<int32_t> get_int(const char *question, int32_t lo, int32_t hi, bool signed_answer)
{
    std::string w;
    for (;;) {
        if (!ask_word(question, w))
            return std::nullopt;
        size_t from = signed_answer && w.size() > 1 && w[0] == '-' ? 1 : 0;
        if (!echo_non_digits(w, from))
            continue;
        int32_t v;
        if (!parse_int32(w, v)) {
            std::fputs(MSG_NUMBER_TOO_BIG, stdout);
            continue;
        }
        if (within(v, lo, hi))
            return v;
    }
}

std::string &change_string_to_lower(std::string &text)
{
    for (char &c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

// Uniform: draws past the last whole multiple of the range are drawn again.
int32_t get_random(int32_t max)
{
    if (max < 0)
        max = 0;
    uint64_t range = uint64_t(max) + 1;
    uint64_t limit = (uint64_t(1) << 32) / range * range;
    uint64_t r;
    do
        r = random_bits();
    while (r >= limit);
    return int32_t(r % range);
}

// The directory lock is taken only around file changes, never while a
// question waits for its answer: a command from cron must not wait for
// someone typing. What was seen before a question is checked again under
// the lock before anything is written or removed.
void create_volet(int n, const std::string &dir)
{
    config_lock lock(dir);
    int state = check_volet_existe(n, dir);
    std::string half;
    if (state == -1 || state == -2) {
        half = get_nom_fichier_volet(n, dir, state == -1 ? KIND_COUNTER : KIND_CONFIG);
        (void)unlink(half.c_str());
    }
    lock.release();
    if (state == 1) {
        std::fputs(MSG_SHUTTER_EXISTS, stdout);
        return;
    }
    if (!half.empty())
        std::printf(MSG_STRAY_REMOVED, half.c_str());
    creation_volet(n, dir);
}

namespace {

enum { WRITTEN, TAKEN, NOT_WRITTEN };

// Both files or neither. Counter first: a power cut in between leaves a
// lone counter file, which the next init or del clears. The address is
// checked again against the shutters written meanwhile.
int write_new_shutter(int n, const std::string &dir, volet_settings &s, int32_t counter)
{
    config_lock lock(dir);
    if (check_volet_existe(n, dir) == 1)
        return TAKEN;
    if (is_radio_kind(s.type))
        s.adresse = free_address(s.adresse, n, dir);
    std::string counter_path = get_nom_fichier_volet(n, dir, KIND_COUNTER);
    if (write_file_atomic(counter_path, std::to_string(counter)) != 0)
        return NOT_WRITTEN;
    if (write_file_atomic(get_nom_fichier_volet(n, dir, KIND_CONFIG), format_settings(s)) != 0) {
        (void)unlink(counter_path.c_str());
        return NOT_WRITTEN;
    }
    return WRITTEN;
}

} // namespace

void print_command_line(command_stream stream, const std::string &text)
{
    std::fputs(text.c_str(), stream == COMMAND_ERR ? stderr : stdout);
}

void creation_volet(int n, const std::string &dir)
{
    volet_settings s;
    int32_t counter = 0;
    if (!ask_settings(n, dir, s, counter)) {
        std::fputs(MSG_CREATION_ABANDONED, stdout);
        return;
    }
    int32_t printed = s.adresse;
    if (write_new_shutter(n, dir, s, counter) == TAKEN) {
        std::fputs(MSG_SHUTTER_EXISTS, stdout);
        return;
    }
    if (s.adresse != printed) {
        std::printf(MSG_ADDRESS_TAKEN, printed);
        std::printf(MSG_DRAWN_ADDRESS, s.adresse);
    }
    // Pairing a shutter that did not read back would send address 0.
    volet v;
    if (lire_volet(n, false, dir, v) != 0)
        return;
    if (!get_oui_non(Q_PAIR))
        return;
    std::fputs(MSG_PAIR_INSTRUCTION, stdout);
    if (get_oui_non(Q_CONTINUE))
        init_volet(v, {dir, print_command_line});
}

namespace {

bool remove_shutter_file(int n, const std::string &dir, int kind)
{
    if (unlink(get_nom_fichier_volet(n, dir, kind).c_str()) != 0)
        return false;
    fault_point("after-remove");
    return true;
}

void report_removal(int n, const std::string &dir, int kind, bool removed)
{
    std::printf(removed ? MSG_FILE_REMOVED : MSG_FILE_NOT_REMOVED,
                get_nom_fichier_volet(n, dir, kind).c_str());
}

// Both removals under one lock: a command in flight either advances the
// counter before them or finds both files gone, never one.
void remove_shutter(int n, const std::string &dir, bool counter, bool config)
{
    config_lock lock(dir);
    bool counter_gone = counter && remove_shutter_file(n, dir, KIND_COUNTER);
    bool config_gone = config && remove_shutter_file(n, dir, KIND_CONFIG);
    lock.release();
    if (counter)
        report_removal(n, dir, KIND_COUNTER, counter_gone);
    if (config)
        report_removal(n, dir, KIND_CONFIG, config_gone);
}

} // namespace

void del_volet(volet &v, const std::string &dir)
{
    if (!get_oui_non(Q_DELETE_SURE))
        return;
    if (get_oui_non(Q_UNPAIR)) {
        std::fputs(MSG_UNPAIR_INSTRUCTION, stdout);
        if (get_oui_non(Q_CONTINUE))
            init_volet(v, {dir, print_command_line});
    }
    std::fputs(MSG_SECOND_STAGE, stdout);
    remove_shutter(v.n, dir, true, true);
}

// Half a shutter (a creation cut short, or an older version's leftovers)
// has no remote to unpair: only its one file is removed. A name that is
// there but broken (a dangling link) is not half a shutter, and is left
// for the user to see to.
void del_volet_incomplet(int n, const std::string &dir)
{
    int state = check_volet_existe(n, dir);
    struct stat st;
    if ((state != -1 && state != -2) ||
        lstat(get_nom_fichier_volet(n, dir, state == -1 ? KIND_CONFIG : KIND_COUNTER).c_str(),
              &st) == 0 ||
        !get_oui_non(Q_DELETE_SURE))
        return;
    std::fputs(MSG_SECOND_STAGE, stdout);
    remove_shutter(n, dir, state == -1, state == -2);
}

int destruction_fichier_config(int n, const std::string &dir, int kind)
{
    bool removed = remove_shutter_file(n, dir, kind);
    report_removal(n, dir, kind, removed);
    return removed ? 0 : 1;
}

} // namespace ombrix::dialogs
