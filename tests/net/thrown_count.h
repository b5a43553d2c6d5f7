// How many C++ exceptions this process has thrown so far, all threads
// together: the test binary stands in for the runtime's throw, counts, and
// hands on to it.
#pragma once

#include <cstddef>

size_t exceptionsThrown();
