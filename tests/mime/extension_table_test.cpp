/*
 * Tests ExtensionTable, which maps file extensions to media types from built-ins plus added
 * entries. It also tests the two ways entries are added: importTypes, which reads a TypeSource,
 * and buildExtensionTable, which reads a mime.types file. FakeRegistry serves fixed subkeys to
 * importTypes and records which ones were read.
 */
#include "mime/extension_table.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "mime/mime_types_file.h"
#include "mime/type_source.h"

namespace {

using mime::ExtensionTable;
using mime::TypeValue;
using mime::ValueType;

struct Lookup {
    std::string_view extension;
    std::string_view type;
};

// SCOPED_TRACE names the extension of a failing row; an empty expected type means not found.
void expectLookups(const ExtensionTable& table, std::initializer_list<Lookup> rows) {
    for (const Lookup& row : rows) {
        SCOPED_TRACE(row.extension);
        EXPECT_EQ(table.lookup(row.extension), row.type);
    }
}

// Lookups need the leading dot and ignore ASCII case. Unknown extensions, a bare dot and the empty
// string all return "".
TEST(ExtensionTable, BuiltIns) {
    const ExtensionTable table;
    // clang-format off
    expectLookups(table, {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".js", "application/x-javascript"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".xml", "text/xml; charset=utf-8"},
        {".HTML", "text/html; charset=utf-8"},
        {".Js", "application/x-javascript"},
        {".jpeg", ""},
        {".", ""},
        {"", ""},
        {"html", ""},
        {".HTMLHTMLHTML", ""},
    });
    // clang-format on
}

// Each text is added under ".gif", whose built-in type stays when the text is
// passed over.
TEST(ExtensionTable, AddAppliesTheMediaTypeAndCharsetRules) {
    struct Row {
        std::string_view text;
        std::string_view stored;
    } rows[] = {
        {"text/plain", "text/plain; charset=utf-8"},
        {"text/plain; format=flowed", "text/plain; charset=utf-8; format=flowed"},
        {"text/plain; charset=\"\"", "text/plain; charset=utf-8"},
        {"text/PLAIN ;Z=\"a b\"; a=\"q\\\"\"", "text/plain; a=\"q\\\"\"; charset=utf-8; z=\"a b\""},
        {"text/plain; name*=utf-8''%C3%A9", ""},
        {"text/plain; n=\"\xC3\xA9\"", ""},
        {"Text/Plain", "Text/Plain"},
        {"text/plain; charset=windows-1252", "text/plain; charset=windows-1252"},
        {" text/plain", " text/plain"},
        {"image/PNG", "image/PNG"},
        {"text", "text"},
        {"", "image/gif"},
        {"text/", "image/gif"},
        {"text/plain; charset", "image/gif"},
    };
    // add rewrites text that begins with exactly "text/": it lower-cases the subtype and parameter
    // names, sorts parameters by name, and adds charset=utf-8 when none is given or it is empty.
    // Other texts, such as "Text/Plain" or " text/plain", are stored as given. Empty text, a
    // missing subtype or a parameter without a value leaves the earlier entry. The "name*" form
    // and non-ASCII quoted values store an empty type.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ExtensionTable table;
        table.add(".gif", row.text);
        EXPECT_EQ(table.lookup(".gif"), row.stored);
        EXPECT_EQ(table.lookup(".GIF"), row.stored);
    }
}

// The exact spelling is tried first, so ".jpg" still finds the built-in. Any other spelling falls
// back to the lower-cased key, which adding ".JPG" replaced.
TEST(ExtensionTable, ExactSpellingBeforeLowerCase) {
    ExtensionTable table;
    table.add(".JPG", "image/x-upper");
    EXPECT_EQ(table.lookup(".JPG"), "image/x-upper");
    EXPECT_EQ(table.lookup(".Jpg"), "image/x-upper");
    EXPECT_EQ(table.lookup(".jpg"), "image/jpeg");
}

// Lower-casing also maps "É" to "é", and long extensions match regardless of case.
TEST(ExtensionTable, NonAsciiAndLongExtensionsUseUnicodeLowerCase) {
    ExtensionTable table;
    table.add(".\xC3\x89T\xC3\x89", "image/x-ete");  // ".ÉTÉ"
    table.add(".ThisIsLongerThanTen", "image/x-long");
    EXPECT_EQ(table.lookup(".\xC3\xA9t\xC3\xA9"), "image/x-ete");  // ".été"
    EXPECT_EQ(table.lookup(".\xC3\xA9T\xC3\x89"), "image/x-ete");
    EXPECT_EQ(table.lookup(".THISISLONGERTHANTEN"), "image/x-long");
}

// Lays out each UTF-16 unit low byte first, as raw value data for TypeValue.
std::string utf16Bytes(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

TypeValue stringValue(std::u16string_view text, ValueType type = ValueType::string) { return {type, utf16Bytes(text)}; }

// Serves subkey names in the given order; listingFails makes the listing itself fail. contentType
// records each name asked for and returns the stored result, or a failure for an unknown name.
class FakeRegistry : public mime::TypeSource {
public:
    struct Subkey {
        std::u16string name;
        Result<TypeValue> value;
    };

    explicit FakeRegistry(std::vector<Subkey> subkeys) : subkeys_(std::move(subkeys)) {}

    bool listingFails = false;
    std::vector<std::u16string> read;

    Result<std::vector<std::u16string>> subkeyNames() override {
        if (listingFails) return failure("listing failed");
        std::vector<std::u16string> names;
        for (const Subkey& subkey : subkeys_) names.push_back(subkey.name);
        return names;
    }

    Result<TypeValue> contentType(std::u16string_view name) override {
        read.emplace_back(name);
        for (const Subkey& subkey : subkeys_)
            if (subkey.name == name) return subkey.value;
        return failure("no such subkey");
    }

private:
    std::vector<Subkey> subkeys_;
};

TEST(ImportTypes, TakesStringValuesOfDotSubkeys) {
    FakeRegistry registry({
        {u".JPG", stringValue(u"image/x-upper")},
        {u".js", stringValue(u"text/javascript")},
        {u".", stringValue(u"image/x-dot")},
        {u"png", stringValue(u"image/x-nodot")},
        {u"", stringValue(u"image/x-empty")},
        {u".unreadable", failure("access denied")},
        {u".gif", stringValue(u"image/x-dword", ValueType::dword)},
        {u".png", stringValue(u"")},
        {u".env", stringValue(u"application/%APPDATA%", ValueType::expandableString)},
        {u".cut", stringValue(std::u16string_view(u"text/css\0image/x-after", 22))},
        {u".whole", TypeValue{ValueType::string, utf16Bytes(u"image/webp") + 'x'}},
        {u".\u00C9T\u00C9", stringValue(u"image/x-ete")},
        {u".lone\xD800", stringValue(u"image/x-lone")},
    });
    ExtensionTable table;
    // importTypes reads only subkeys named "." followed by more, in listing order. It keeps string
    // and expandable-string values, the latter unexpanded, and passes over failed reads, other
    // value types and empty values. A value ends at its first NUL, a trailing odd byte is dropped,
    // and a lone surrogate becomes U+FFFD in the UTF-8 key. Each kept type goes through add, which
    // is how ".js" gains a charset.
    mime::importTypes(registry, table);

    const std::vector<std::u16string> read = {u".JPG", u".js",  u".unreadable", u".gif",           u".png",
                                              u".env", u".cut", u".whole",      u".\u00C9T\u00C9", u".lone\xD800"};
    EXPECT_EQ(registry.read, read);
    // clang-format off
    expectLookups(table, {
        {".JPG", "image/x-upper"},
        {".Jpg", "image/x-upper"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".JS", "text/javascript; charset=utf-8"},
        {".", ""},
        {"png", ""},
        {".gif", "image/gif"},
        {".png", "image/png"},
        {".env", "application/%APPDATA%"},
        {".cut", "text/css; charset=utf-8"},
        {".whole", "image/webp"},
        {".\xC3\xA9t\xC3\xA9", "image/x-ete"},
        {".lone\xEF\xBF\xBD", "image/x-lone"},
    });
    // clang-format on
}

// When listing fails, no subkey is read and the built-ins stay.
TEST(ImportTypes, FailedListingAddsNothing) {
    FakeRegistry registry({{u".js", stringValue(u"text/javascript")}});
    registry.listingFails = true;
    ExtensionTable table;
    mime::importTypes(registry, table);
    EXPECT_TRUE(registry.read.empty());
    EXPECT_EQ(table.lookup(".js"), "application/x-javascript");
}

// Entries from the file are added on top of the built-ins. The results show a type kept in its own
// spelling, such as "audio/AMR", and text types given a charset.
TEST(MimeTypesFile, FixtureExtendsTheBuiltIns) {
    const ExtensionTable table = mime::buildExtensionTable(TEST_DATA_DIR "/mime.types");
    // clang-format off
    expectLookups(table, {
        {".html", "text/html; charset=utf-8"},
        {".shtml", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".AMR", "audio/AMR"},
        {".Amr", "audio/AMR"},
        {".txt", "text/plain; charset=utf-8"},
        {".comment", ""},
        {".#", ""},
        {".bad", ""},
        {".bin", "application/x-later"},
        {".crlf", "text/x-crlf; charset=utf-8"},
        {".~", "application/x-trash"},
    });
    // clang-format on
}

// A missing path and a directory both leave only the built-ins, so ".txt", which no built-in
// covers, stays unknown.
TEST(MimeTypesFile, MissingOrUnreadableFileAddsNothing) {
    for (const char* path : {TEST_DATA_DIR "/no-such-file", TEST_DATA_DIR}) {
        SCOPED_TRACE(path);
        const ExtensionTable table = mime::buildExtensionTable(path);
        EXPECT_EQ(table.lookup(".js"), "application/x-javascript");
        EXPECT_EQ(table.lookup(".txt"), "");
    }
}

}  // namespace
