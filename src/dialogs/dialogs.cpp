// Placeholder until the dialogues land.
#include "dialogs/dialogs.h"

void create_volet(int, const std::string &) {}
void del_volet(int, const std::string &) {}
