#pragma once

#include <string>

// The system's text for an errno value as failure texts show it, first
// letter in lower case: "address already in use".
std::string systemMessage(int errnum);
