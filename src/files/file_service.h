// The static file service: answers a request from the files under a root
// directory with a file's bytes, a directory's index.html or a listing of
// the directory, honouring conditional and byte-range requests.
#pragma once

#include <string>

#include "http/handler.h"

namespace files {

// A handler serving the tree under `root` (resolved against the working
// directory at every open). Nothing is cached: each request opens the file
// afresh. The handler must outlive the replies it is serving.
http::Handler fileService(std::string root);

}  // namespace files
