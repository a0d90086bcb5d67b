// Console dialogues: prompts, random values, creation and deletion.
//
// Answers are whitespace-separated words of standard input, so an empty line
// answers nothing and a line of two words answers two questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.h"

namespace ombrix::dialogs {
using namespace ombrix::base;
using namespace ombrix::records;
using namespace ombrix::rts;
using namespace ombrix::commands;

// A bound of get_int that is not one.
inline constexpr int32_t NO_BOUND = 999999;
// Bytes of text an answer may hold: 50- and 20-byte buffers.
inline constexpr size_t ANSWER_MAX = 49;
inline constexpr size_t YES_NO_MAX = 19;
// Remote addresses are sent as 24 bits.
inline constexpr int32_t ADDRESS_RANGE = 16777216;
inline constexpr int32_t ROLLING_CODE_MAX = 100;

enum word_status { WORD_OK, WORD_TOO_LONG, WORD_END };
// Next word of standard input, at most max bytes kept (WORD_TOO_LONG drops
// the rest of the word). WORD_END at end of input.
word_status read_word(std::string &word, size_t max);

// True for an answer starting with o or y (any case); end of input is no.
bool get_oui_non(const char *question);
// Asks until a decimal answer within [lo, hi] is given (NO_BOUND: no limit
// on that side); signed_answer lets a leading minus through. Nothing at end
// of input.
std::optional<int32_t> get_int(const char *question, int32_t lo, int32_t hi,
                               bool signed_answer = false);
std::string &change_string_to_lower(std::string &text);
// 0 to max, uniformly, from the kernel's random source.
int32_t get_random(int32_t max);

// The commands' console of ombrix: each line on its own stream, as it comes.
void print_command_line(command_stream stream, const std::string &text);

void create_volet(int n, const std::string &dir);
void creation_volet(int n, const std::string &dir);
// del of a loaded shutter: unpairs it if asked, then removes its two files.
void del_volet(volet &v, const std::string &dir);
// del of a number that has only one of its two files: removes that file.
void del_volet_incomplet(int n, const std::string &dir);
// 0 when the file of that kind was removed, 1 when it was not.
int destruction_fichier_config(int n, const std::string &dir, int kind);

} // namespace ombrix::dialogs
