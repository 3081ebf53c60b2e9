/*
 * Tests manifest parsing at every level and the exact error texts for shape faults and syntax
 * faults. It also covers byte-exact lookup, the cache file's fixed key order and round trip,
 * rejection of malformed cache records, and the freshness window. Fault tests compare whole
 * messages, including the prefix that every manifest-parse error carries.
 */
#include "model-downloader/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-downloader/download_error.h"

namespace zav::downloader {
namespace {

// Every manifest-parse DownloadError text starts with this prefix, followed by the shape message
// or the JSON reader's message.
constexpr const char* kParsePrefix = "Failed to parse manifest: ";

// The text of the DownloadError `parse` throws, or "" when it does not throw.
template <class F>
std::string error_text(F parse) {
    // Only DownloadError is caught; any other exception escapes and fails the test, and an empty
    // result means nothing was thrown.
    try {
        parse();
    } catch (const DownloadError& e) {
        return e.text();
    }
    return "";
}

TEST(Manifest, ReadsEveryLevel) {
    // The "vad" entry has an empty versions object, which is valid and yields an entry with no
    // versions. The checksums "AB" and "cd" are kept as written, with no case change.
    const Manifest manifest = parse_manifest(R"({"models": {
        "enhancer": {"versions": {"v7": {"file": "f/enh.zavmodel", "filename": "enh.zavmodel", "checksum": "AB"},
                                  "v6": {"file": "old", "filename": "old.zavmodel", "checksum": "cd"}}},
        "vad": {"versions": {}}}})");
    ASSERT_EQ(manifest.models.size(), 2u);
    const ModelEntry& enhancer = manifest.models.at("enhancer");
    ASSERT_EQ(enhancer.versions.size(), 2u);
    EXPECT_EQ(enhancer.versions.at("v7"), (ModelMetadata{"f/enh.zavmodel", "enh.zavmodel", "AB"}));
    EXPECT_EQ(enhancer.versions.at("v6"), (ModelMetadata{"old", "old.zavmodel", "cd"}));
    EXPECT_TRUE(manifest.models.at("vad").versions.empty());
}

TEST(Manifest, IgnoresUnknownFieldsAtEveryLevel) {
    // Unknown fields at the top, model and file levels are skipped without any type check, even an
    // array or a number.
    const Manifest manifest = parse_manifest(R"({"schema": 3, "models": {
        "m": {"note": [1, 2], "versions": {"v7": {"file": "a", "filename": "b", "checksum": "c", "size": 9}}}}})");
    EXPECT_EQ(manifest.models.at("m").versions.at("v7"), (ModelMetadata{"a", "b", "c"}));
}

struct FaultCase {
    const char* name;
    const char* json;
    // The message without the prefix; the loop adds the prefix back before comparing.
    const char* text;  // expected error text after the prefix
};

TEST(Manifest, RefusesMissingFieldsAndWrongTypesWithTheirPlace) {
    // Each case has a single fault, so the message names just that fault. A missing field is
    // reported at the containing object's path, and a wrong type at the value's own path.
    const std::vector<FaultCase> cases = {
        {"no models", R"({"model": {}})", "missing field `models` at top level"},
        {"no versions", R"({"models": {"m": {}}})", "missing field `versions` at `models`.`m`"},
        {"no file", R"({"models": {"m": {"versions": {"v7": {"filename": "b", "checksum": "c"}}}}})",
         "missing field `file` at `models`.`m`.`versions`.`v7`"},
        {"no filename", R"({"models": {"m": {"versions": {"v7": {"file": "a", "checksum": "c"}}}}})",
         "missing field `filename` at `models`.`m`.`versions`.`v7`"},
        {"no checksum", R"({"models": {"m": {"versions": {"v7": {"file": "a", "filename": "b"}}}}})",
         "missing field `checksum` at `models`.`m`.`versions`.`v7`"},
        {"document is an array", R"([])", "invalid type at top level: expected an object, found array"},
        {"models is an array", R"({"models": []})",
         "invalid type at `models`: expected an object, found array"},
        {"entry is a string", R"({"models": {"m": "v7"}})",
         "invalid type at `models`.`m`: expected an object, found string"},
        {"versions is null", R"({"models": {"m": {"versions": null}}})",
         "invalid type at `models`.`m`.`versions`: expected an object, found null"},
        {"file is a number",
         R"({"models": {"m": {"versions": {"v7": {"file": 5, "filename": "b", "checksum": "c"}}}}})",
         "invalid type at `models`.`m`.`versions`.`v7`.`file`: expected a string, found number"},
        {"checksum is null",
         R"({"models": {"m": {"versions": {"v7": {"file": "a", "filename": "b", "checksum": null}}}}})",
         "invalid type at `models`.`m`.`versions`.`v7`.`checksum`: expected a string, found null"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that does not throw yields "", which can never equal a prefixed message.
        EXPECT_EQ(error_text([&] { parse_manifest(c.json); }), std::string(kParsePrefix) + c.text);
    }
}

TEST(Manifest, RefusesTextThatIsNotJsonWithTheReadersText) {
    // Only the start of each message is checked, since the rest is the JSON library's own wording.
    // The last case shows that invalid UTF-8 in a key is a syntax error, not a shape error.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", R"({"models": {"m": )"},
        {"trailing text", R"({"models": {}} x)"},
        {"html", "<html>503</html>"},
        {"invalid utf-8 in a key", std::string("{\"models\": {\"\xff\": {\"versions\": {}}}}")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::string error = error_text([&] { parse_manifest(text); });
        EXPECT_TRUE(error.starts_with(std::string(kParsePrefix) + "[json.exception.parse_error.")) << error;
    }
}

TEST(Manifest, LookupComparesIdentifiersAndVersionKeysAsBytes) {
    // "Enhancer" differs from "enhancer" only in case, and "V7" and "v07" differ from "v7" only in
    // case and a leading zero. Each lookup below therefore shows that keys are compared as exact
    // bytes.
    const Manifest manifest = parse_manifest(R"({"models": {
        "Enhancer": {"versions": {"v7": {"file": "a", "filename": "b", "checksum": "c"}}},
        "old": {"versions": {"v6": {"file": "a", "filename": "b", "checksum": "c"},
                             "V7": {"file": "a", "filename": "b", "checksum": "c"},
                             "v07": {"file": "a", "filename": "b", "checksum": "c"}}}}})");
    EXPECT_EQ(lookup_model(manifest, "Enhancer", 7), (ModelMetadata{"a", "b", "c"}));
    EXPECT_EQ(error_text([&] { lookup_model(manifest, "enhancer", 7); }),
              "Model `enhancer` not found in manifest");
    // "old" exists but has no "v7", so this is the version-missing error, not model-not-found.
    EXPECT_EQ(error_text([&] { lookup_model(manifest, "old", 7); }),
              "Model `old` missing compatible version v7");
    EXPECT_EQ(version_key(7), "v7");
    EXPECT_EQ(version_key(12), "v12");
}

// zeta is inserted before alpha, so the expected output with alpha first shows that writing
// follows key order, not insertion order.
CachedManifest sample_record() {
    CachedManifest record;
    record.fetched_at = 1700000000;
    record.max_age = 500;
    record.etag = "\"abc\"";
    record.manifest.models["zeta"].versions["v7"] = ModelMetadata{"z/zeta.zavmodel", "zeta.zavmodel", "00ff"};
    record.manifest.models["alpha"].versions["v7"] =
        ModelMetadata{"alpha.zavmodel", "alpha.zavmodel", "11ee"};
    return record;
}

TEST(CacheFile, WritesKeysInTheirFixedOrder) {
    // The expected text is compact, with no spaces, and escapes the quotes inside the entity tag.
    EXPECT_EQ(
        serialize_cached_manifest(sample_record()),
        R"({"fetched_at":1700000000,"max_age":500,"etag":"\"abc\"","manifest":{"models":{)"
        R"("alpha":{"versions":{"v7":{"file":"alpha.zavmodel","filename":"alpha.zavmodel","checksum":"11ee"}}},)"
        R"("zeta":{"versions":{"v7":{"file":"z/zeta.zavmodel","filename":"zeta.zavmodel","checksum":"00ff"}}}}}})");
    CachedManifest without_tag = sample_record();
    // Without a tag, the etag key is still written, as null, and an empty manifest keeps its
    // models object.
    without_tag.etag.reset();
    without_tag.manifest.models.clear();
    EXPECT_EQ(serialize_cached_manifest(without_tag),
              R"({"fetched_at":1700000000,"max_age":500,"etag":null,"manifest":{"models":{}}})");
}

TEST(CacheFile, ReadsBackWhatItWrote) {
    const CachedManifest record = sample_record();
    // The reader must accept whatever the writer produces, including the escaped quotes in the
    // tag.
    const std::optional<CachedManifest> read = parse_cached_manifest(serialize_cached_manifest(record));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->fetched_at, record.fetched_at);
    EXPECT_EQ(read->max_age, record.max_age);
    EXPECT_EQ(read->etag, record.etag);
    // Two models must come back, and one full entry is compared field by field through
    // ModelMetadata's defaulted equality.
    EXPECT_EQ(read->manifest.models.size(), 2u);
    EXPECT_EQ(read->manifest.models.at("zeta").versions.at("v7"),
              record.manifest.models.at("zeta").versions.at("v7"));
}

TEST(CacheFile, AnythingMalformedCountsAsAbsent) {
    // Each record has a single fault, and every case must give nullopt rather than an exception. A
    // missing etag is refused even though a null etag is accepted.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not json", "fetched_at=1"},
        {"array", "[]"},
        {"invalid utf-8", "{\"fetched_at\":1,\"max_age\":1,\"etag\":\"\xc3\",\"manifest\":{\"models\":{}}}"},
        {"negative fetched_at", R"({"fetched_at":-1,"max_age":1,"etag":null,"manifest":{"models":{}}})"},
        {"fractional max_age", R"({"fetched_at":1,"max_age":1.5,"etag":null,"manifest":{"models":{}}})"},
        {"max_age as text", R"({"fetched_at":1,"max_age":"1","etag":null,"manifest":{"models":{}}})"},
        {"etag a number", R"({"fetched_at":1,"max_age":1,"etag":7,"manifest":{"models":{}}})"},
        {"etag missing", R"({"fetched_at":1,"max_age":1,"manifest":{"models":{}}})"},
        {"manifest missing", R"({"fetched_at":1,"max_age":1,"etag":null})"},
        {"manifest without models", R"({"fetched_at":1,"max_age":1,"etag":null,"manifest":{}})"},
        {"entry without checksum",
         R"({"fetched_at":1,"max_age":1,"etag":null,"manifest":{"models":{"m":{"versions":{"v7":{"file":"a","filename":"b"}}}}}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // parse_cached_manifest must neither throw nor return a record for any of these.
        EXPECT_FALSE(parse_cached_manifest(text).has_value());
    }
}

TEST(CacheFile, FreshOnlyWithinMaxAgeOfAFetchNotInTheFuture) {
    struct Case {
        const char* name;
        uint64_t fetched_at, max_age, now;
        bool fresh;
    };
    // At 109, 109 - 100 = 9 < 10, so the record is fresh; at 110 the difference is 10, which is
    // not below 10. With fetched_at 100 and now UINT64_MAX, the difference is UINT64_MAX - 100,
    // which is still below max_age UINT64_MAX, and nothing overflows because only a subtraction is
    // done. fetched_at 101 with now 100 is stale rather than wrapping.
    const std::vector<Case> cases = {
        {"just fetched", 100, 10, 100, true},           {"last fresh second", 100, 10, 109, true},
        {"expired at max_age", 100, 10, 110, false},    {"max_age 0 is never fresh", 100, 0, 100, false},
        {"fetched in the future", 101, 10, 100, false}, {"huge max_age", 100, UINT64_MAX, UINT64_MAX, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedManifest record;
        record.fetched_at = c.fetched_at;
        record.max_age = c.max_age;
        // Only fetched_at and max_age take part; the record's etag and manifest stay empty.
        EXPECT_EQ(is_fresh(record, c.now), c.fresh);
    }
}

}  // namespace
}  // namespace zav::downloader
