// The static file service: answers a request from the files under a root
// directory with a file's bytes, a directory's index.html or a listing of
// the directory, honouring conditional and byte-range requests.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "mime/mime.h"

namespace files {

// The content type for a file extension such as ".html"; empty when unknown.
using TypeForExtension = std::string_view (*)(std::string_view extension);

// A handler serving the tree under `root` (resolved against the working
// directory at every open). A file's type comes from `typeFor`, or from its
// first bytes when that knows none. Nothing is cached: each request opens
// the file afresh. The handler must outlive the replies it is serving.
http::Handler fileService(std::string root, TypeForExtension typeFor = mime::contentTypeForExtension);

}  // namespace files
