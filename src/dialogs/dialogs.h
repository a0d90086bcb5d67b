// Console dialogues: prompts, random values, creation and deletion.
#pragma once

#include <string>

void create_volet(int n, const std::string &dir);
void del_volet(int n, const std::string &dir);
