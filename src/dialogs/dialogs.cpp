// Console prompts, random values, and the creation and deletion dialogues.
#include "dialogs/dialogs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "base/base.h"
#include "commands/commands.h"
#include "dialogs/texts.h"
#include "records/records.h"

namespace {

// The divisor that reduces a draw; deliberately not pi.
constexpr double RANDOM_DIVISOR = 3.141692789158963;
constexpr int32_t PIN_MAX = 40;
constexpr uint32_t ADDRESS_MASK = 0xFFFFFF;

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
        if (other != n && read_settings_file(other, dir, s) == FILE_READ &&
            (s.type == TYPE_SOMFY || s.type == TYPE_SOMFY_STOP))
            used.insert(uint32_t(s.adresse) & ADDRESS_MASK);
    }
    return used;
}

// Two receivers paired with one address would obey each other's remote:
// the next free address replaces a drawn one that is taken.
int32_t free_address(int32_t drawn, int n, const std::string &dir)
{
    std::set<uint32_t> used = radio_addresses(n, dir);
    uint32_t a = uint32_t(drawn);
    while (used.count(a & ADDRESS_MASK) != 0)
        a = (a + 1) & ADDRESS_MASK;
    return int32_t(a);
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
    if (!ask(Q_TYPE, 0, 2, s.type) || !ask(Q_SENSE, 0, 1, s.sens))
        return false;
    if (s.type == TYPE_BUBENDORFF) {
        if (!ask(Q_PIN_DOWN, 0, PIN_MAX, counter) || !ask(Q_PIN_UP, 0, PIN_MAX, s.adresse))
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

int32_t get_random(int32_t max)
{
    if (max < 0) // the reduction would never end
        max = 0;
    std::srand(unsigned(std::time(nullptr)));
    int32_t r = std::rand();
    while (r > max)
        r = int32_t(r / RANDOM_DIVISOR);
    return r;
}

void create_volet(int n, const std::string &dir)
{
    int kind;
    switch (check_volet_existe(n, dir)) {
    case 1: std::fputs(MSG_SHUTTER_EXISTS, stdout); return;
    case -1: kind = KIND_COUNTER; break;
    case -2: kind = KIND_CONFIG; break;
    default: creation_volet(n, dir); return;
    }
    std::string half = get_nom_fichier_volet(n, dir, kind);
    std::printf(MSG_STRAY_REMOVED, half.c_str());
    (void)std::remove(half.c_str());
    creation_volet(n, dir);
}

void creation_volet(int n, const std::string &dir)
{
    volet_settings s;
    int32_t counter = 0;
    if (!ask_settings(n, dir, s, counter)) {
        std::fputs(MSG_CREATION_ABANDONED, stdout);
        return;
    }
    // Counter first: an interrupted run leaves a half shutter that the next
    // init clears, never a settings file without its counter.
    (void)write_file_atomic(get_nom_fichier_volet(n, dir, KIND_COUNTER), std::to_string(counter));
    (void)write_file_atomic(get_nom_fichier_volet(n, dir, KIND_CONFIG), format_settings(s));
    // Pairing a shutter that did not read back would send address 0.
    if (lire_volet(n, false, dir) != 0)
        return;
    if (!get_oui_non(Q_PAIR))
        return;
    std::fputs(MSG_PAIR_INSTRUCTION, stdout);
    if (get_oui_non(Q_CONTINUE))
        init_volet(n, dir);
}

void del_volet(int n, const std::string &dir)
{
    if (!get_oui_non(Q_DELETE_SURE))
        return;
    if (get_oui_non(Q_UNPAIR)) {
        std::fputs(MSG_UNPAIR_INSTRUCTION, stdout);
        if (get_oui_non(Q_CONTINUE))
            init_volet(n, dir);
    }
    std::fputs(MSG_SECOND_STAGE, stdout);
    (void)destruction_fichier_config(n, dir, KIND_COUNTER);
    (void)destruction_fichier_config(n, dir, KIND_CONFIG);
}

int destruction_fichier_config(int n, const std::string &dir, int kind)
{
    std::string path = get_nom_fichier_volet(n, dir, kind);
    if (std::remove(path.c_str()) == 0) {
        fault_point("after-remove");
        std::printf(MSG_FILE_REMOVED, path.c_str());
        return 0;
    }
    std::printf(MSG_FILE_NOT_REMOVED, path.c_str());
    return 1;
}
