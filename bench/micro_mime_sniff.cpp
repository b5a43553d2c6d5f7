// sniffContentType on typical first bytes: a page, a relayed JSON body, an
// image, and 512 bytes of text (the longest scan: every row fails, then the
// text row reads all of them).
#include <benchmark/benchmark.h>

#include <string>

#include "mime/mime.h"

namespace {

using namespace std::string_literals;

void sniff(benchmark::State& state, const std::string& body) {
    for (auto _ : state) benchmark::DoNotOptimize(mime::sniffContentType(body));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::min<size_t>(body.size(), 512)));
}

const std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Home</title>";
const std::string json = R"({"items":[{"id":1,"name":"first","tags":["a","b"]},{"id":2,"name":"second"}],"total":2})";
const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0"s;
const std::string text = std::string(512, 'x');

BENCHMARK_CAPTURE(sniff, html, html);
BENCHMARK_CAPTURE(sniff, json, json);
BENCHMARK_CAPTURE(sniff, png, png);
BENCHMARK_CAPTURE(sniff, text512, text);

}  // namespace

BENCHMARK_MAIN();
