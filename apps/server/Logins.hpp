#pragma once

#include <string>

// text with the user name and password of every URL in it (user:password@)
// shown as "***@", so that it can be printed; the rest as it is.
std::string redactedUrl(const std::string& text);

// Overwrites the user name and password of every URL among the arguments
// with '*', in place, so that the process's command line shows none.
void hideUrlCredentials(int argc, char** argv);
