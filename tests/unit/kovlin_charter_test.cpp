// Registry charters: reading member by member, the rules, the canonical
// text, and the URL, template, slug and experiment tests; every message
// compared whole.
#include <string>

#include <gtest/gtest.h>

#include "kovlin/charter.hpp"
#include "kovlin/charter_patterns.hpp"
#include "kovlin_charters.hpp"

namespace {

using namespace kovlin_fixture;

// Parses against the release schema and reduces the result to "ok" or the described charter error,
// so each case can compare the message whole.
std::string parse_result(const std::string& text) {
  auto charter = kovlin::parse_charter(text, release_schema());
  return charter ? "ok" : kovlin::describe_charter_error(charter.error());
}

// Each case changes one member of the fixture's releases charter through `with`. An empty
// replacement removes the member, which then reads as null, as "anchor missing" shows. Member
// order in the text does not matter. The format is checked first, so a foreign format is reported
// even while "anchor" is also the wrong type.
TEST(KovlinCharter, ReadsMembersInTheirOrderAndTellsEachFault) {
  const auto base = releases_members();
  const std::string not_a = "the charter is not a charter: ";
  const std::string sylvaquent_locations = R"({"manifest":"https://s.example.org/{registry_version}"})";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Unix seconds must be a plain non-negative integer that fits u64: 1.0, -1, 1e9 and 2^64 are
  // refused. 2^64-1 passes only once not_after is removed, because not_after must be strictly
  // later than issued_at: with issued_at 1000, a not_after of 1000 fails and 1001 passes. The
  // orval member must be null for a releases registry and set for a sylvaquent one.
  const Case cases[] = {
      {"good", document(base), "ok"},
      {"members in another order", document({base.rbegin(), base.rend()}), "ok"},
      {"no end, no experiment member", document(with(with(base, "not_after", ""), "experiment", "")), "ok"},
      {"format of another version, before all else",
       document(with(with(base, "format", R"("orvalane-registry-charter/2")"), "anchor", "3")),
       "the charter declares format 'orvalane-registry-charter/2' (expected 'orvalane-registry-charter/1')"},
      {"format a number", document(with(base, "format", "1")), not_a + "it declares no format"},
      {"not JSON", "{\"format\": }", not_a + "invalid JSON at line 1 column 12"},
      {"trailing text", document(base) + "x", not_a + "trailing characters at line 13 column 1"},
      {"not an object", "[1]", not_a + "it is not a JSON object"},
      {"anchor missing", document(with(base, "anchor", "")), not_a + "'anchor' is null, not a string"},
      {"kind a number", document(with(base, "kind", "3")), not_a + "'kind' is 3, not a string"},
      {"slug an object", document(with(base, "slug", R"({"a": [1, "b"]})")),
       not_a + "'slug' is {\"a\":[1,\"b\"]}, not a string"},
      {"experiment an array", document(with(base, "experiment", "[]")),
       not_a + "'experiment' is [], not a string or null"},
      {"orval a number", document(with(base, "orval", "5")), not_a + "'orval' is 5, not a string or null"},
      {"locations missing", document(with(base, "locations", "")),
       not_a + "'locations': invalid type: null, expected a map"},
      {"a location a number", document(with(base, "locations", R"({"manifest": 1})")),
       not_a + "'locations': invalid type: integer `1`, expected a string"},
      {"issued_at 1.0", document(with(base, "issued_at", "1.0")), not_a + "'issued_at' is not unix seconds"},
      {"issued_at -1", document(with(base, "issued_at", "-1")), not_a + "'issued_at' is not unix seconds"},
      {"issued_at 1e9", document(with(base, "issued_at", "1e9")), not_a + "'issued_at' is not unix seconds"},
      {"issued_at missing", document(with(base, "issued_at", "")), not_a + "'issued_at' is not unix seconds"},
      {"issued_at 2^64", document(with(base, "issued_at", "18446744073709551616")),
       not_a + "'issued_at' is not unix seconds"},
      {"issued_at 2^64 - 1", document(with(with(base, "issued_at", "18446744073709551615"), "not_after", "")), "ok"},
      {"not_after a string", document(with(base, "not_after", R"("x")")),
       not_a + "'not_after' is not unix seconds or null"},
      // Taking `format` out moves the last member into its place, before the
      // first unknown one.
      {"the unknown member left first",
       document(with(
           [&] {
             // Yields base[0], then the unknown "first", then the rest of base; `with` then
             // appends the unknown "second".
             Members m{base[0], {"first", "1"}};
             m.insert(m.end(), base.begin() + 1, base.end());
             return m;
           }(),
           "second", "2")),
       not_a + "'second' is not a field of 'orvalane-registry-charter/1'"},
      {"anchor ends with a slash", document(with(base, "anchor", R"("https://releases.example.org/")")),
       not_a + "anchor 'https://releases.example.org/' ends with '/'"},
      {"anchor with a query", document(with(base, "anchor", R"("https://releases.example.org?a=1")")),
       not_a + "anchor 'https://releases.example.org?a=1' carries a query or fragment"},
      {"reserved slug", document(with(base, "slug", R"("dev")")), not_a + "slug 'dev' is reserved"},
      {"slug with a capital", document(with(base, "slug", R"("Zelkorin")")),
       not_a + "slug 'Zelkorin' is not a registry slug ([a-z0-9][a-z0-9.-]{0,62})"},
      {"empty environment", document(with(base, "environment", R"("")")),
       not_a + "environment '' is not a label ([a-z0-9-]+)"},
      {"environment with a capital", document(with(base, "environment", R"("Prod")")),
       not_a + "environment 'Prod' is not a label ([a-z0-9-]+)"},
      {"experiment with a dot", document(with(base, "experiment", R"("a.b")")),
       not_a + "experiment 'a.b' is not an experiment id ([a-z0-9][a-z0-9-]{0,39})"},
      {"unknown kind", document(with(base, "kind", R"("mirror")")),
       not_a + "'mirror' is not a kind of registry 'orvalane-registry-charter/1' charters"},
      {"a location the kind lacks",
       document(with(base, "locations", R"({"latest":"https://r.org/l","manifest":"https://r.org/{app_id}"})")),
       not_a + "location 'latest' is not one a releases registry has"},
      {"no locations", document(with(base, "locations", "{}")),
       not_a + "a releases registry must declare location 'manifest'"},
      {"template over http", document(with(base, "locations", R"({"manifest":"http://r.org/{app_id}"})")),
       not_a + "location 'manifest' 'http://r.org/{app_id}' is not an https URL"},
      {"template not a name", document(with(base, "locations", R"({"manifest":"https://r.org/{App}"})")),
       not_a + "location 'manifest': 'https://r.org/{App}' has a placeholder '{App}' that is not a name"},
      {"template with a foreign placeholder",
       document(with(base, "locations", R"({"manifest":"https://r.org/{app_id}/{channel}"})")),
       not_a + "location 'manifest' uses '{channel}', which it does not take"},
      {"template without its placeholder", document(with(base, "locations", R"({"manifest":"https://r.org/m"})")),
       not_a + "location 'manifest' must use '{app_id}'"},
      {"sylvaquent without orval",
       document(with(with(base, "kind", R"("sylvaquent")"), "locations", sylvaquent_locations)),
       not_a + "a sylvaquent registry must name its orval"},
      {"sylvaquent with orval",
       document(with(with(with(base, "kind", R"("sylvaquent")"), "locations", sylvaquent_locations), "orval",
                     R"("https://orval.example.org")")),
       "ok"},
      {"sylvaquent's orval ends with a slash",
       document(with(with(with(base, "kind", R"("sylvaquent")"), "locations", sylvaquent_locations), "orval",
                     R"("https://orval.example.org/")")),
       not_a + "orval 'https://orval.example.org/' ends with '/'"},
      {"releases with orval", document(with(base, "orval", R"("https://orval.example.org")")),
       not_a + "a releases registry names no orval"},
      {"orval kind with null orval",
       document(with(with(base, "kind", R"("orval")"), "locations",
                     R"({"manifest":"https://o.org/{manifest_version}","latest":"https://o.org/latest",)"
                     R"("definition":"https://o.org/{kind}/{urn_hash}/{version}"})")),
       "ok"},
      {"not_after equal to issued_at", document(with(base, "not_after", "1000")),
       not_a + "not_after 1000 is not after issued_at 1000"},
      {"not_after one later", document(with(base, "not_after", "1001")), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.text), c.expected) << c.name << "\n" << c.text;
}

// validate_charter checks an existing Charter value, so the rules also hold for charters changed
// in memory, not only on parse. It returns nullopt when the charter is valid, otherwise a bare
// message without the "not a charter" prefix. Emptying anchor_fields reports 'orval' as missing,
// and an anchor field outside the schema is named.
TEST(KovlinCharter, RulesGuardChartersBuiltInMemory) {
  auto charter = *kovlin::parse_charter(document(releases_members()), release_schema());
  struct Case {
    std::string name;
    kovlin::Charter charter;
    std::optional<std::string> expected;
  };
  // Works on a copy so every case starts from the same valid charter that was parsed once.
  auto changed = [&](auto change) {
    auto copy = charter;
    change(copy);
    return copy;
  };
  const Case cases[] = {
      {"as read", charter, std::nullopt},
      {"format", changed([](auto& c) { c.format = "x"; }), "format 'x' is not 'orvalane-registry-charter/1'"},
      {"no orval entry", changed([](auto& c) { c.anchor_fields.clear(); }), "'orval' is missing"},
      {"an anchor field the schema lacks", changed([](auto& c) { c.anchor_fields["other"] = std::nullopt; }),
       "'other' is not a field of 'orvalane-registry-charter/1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(kovlin::validate_charter(c.charter, release_schema()), c.expected) << c.name;
}

TEST(KovlinCharter, TestsUrls) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  const std::string not_https = " is not an https URL";
  const Case cases[] = {
      {"https://example.org", std::nullopt},
      {"https://example.org/a/b", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://localhost:8080/x", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.1.2.3:9/x", std::nullopt},
      {"http://[::1]:8080/x", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/", std::nullopt},
      {"http://example.org", "anchor 'http://example.org'" + not_https},
      {"http://localhost@evil", "anchor 'http://localhost@evil'" + not_https},
      {"http://user@localhost/", "anchor 'http://user@localhost/'" + not_https},
      {"http://127.evil.com", "anchor 'http://127.evil.com'" + not_https},
      {"http://128.0.0.1", "anchor 'http://128.0.0.1'" + not_https},
      {"http://[::2]/", "anchor 'http://[::2]/'" + not_https},
      {"HTTPS://example.org", "anchor 'HTTPS://example.org'" + not_https},
      {"ftp://example.org", "anchor 'ftp://example.org'" + not_https},
      {"https:///x", "anchor 'https:///x'" + not_https},
      {"https://", "anchor 'https://'" + not_https},
      {"example.org", "anchor 'example.org'" + not_https},
      {"https://example.org/#top", "anchor 'https://example.org/#top' carries a query or fragment"},
      {"ftp://example.org?q", "anchor 'ftp://example.org?q' carries a query or fragment"},
  };
  for (const auto& c : cases) EXPECT_EQ(kovlin::check_https_url("anchor", c.value), c.expected) << c.value;
}

// parse_template lists each placeholder name once, so "{a}/{b_c}/{a}" gives "a b_c" and a template
// without braces gives nothing. A digit, a capital, an empty name or a nested '{' makes a
// placeholder not a name. An unclosed '{' and a stray '}' each get their own message.
TEST(KovlinCharter, ReadsTemplatesAndPatterns) {
  struct Template {
    std::string text;
    std::string expected;
  };
  const Template templates[] = {
      {"https://x/{a}/{b_c}/{a}", "a b_c"},
      {"https://x/latest", ""},
      {"https://x/{A}", "'https://x/{A}' has a placeholder '{A}' that is not a name"},
      {"https://x/{a1}", "'https://x/{a1}' has a placeholder '{a1}' that is not a name"},
      {"https://x/{}", "'https://x/{}' has a placeholder '{}' that is not a name"},
      {"https://x/{a{b}", "'https://x/{a{b}' has a placeholder '{a{b}' that is not a name"},
      {"https://x/{a", "'https://x/{a' has an unclosed '{'"},
      {"https://x/}{a}", "'https://x/}{a}' has an unmatched '}'"},
  };
  for (const auto& t : templates) {
    auto names = kovlin::parse_template(t.text);
    std::string result;
    if (names) {
      for (const auto& name : *names) result += (result.empty() ? "" : " ") + name;
    } else {
      result = names.error();
    }
    EXPECT_EQ(result, t.expected) << t.text;
  }
  struct Pattern {
    std::string text;
    bool slug, experiment;
  };
  // Slugs are 1 to 63 characters of [a-z0-9.-]; experiment ids are 1 to 40 of [a-z0-9-]. Neither
  // may start with '-' or '.'. So 40 'a's fit both, 41 fit only a slug, and 64 fit neither.
  // Capitals, underscores, the empty string and non-ASCII bytes are refused by both.
  const Pattern patterns[] = {
      {std::string(63, 'a'), true, false},
      {std::string(64, 'a'), false, false},
      {std::string(40, 'a'), true, true},
      {std::string(41, 'a'), true, false},
      {"a.b-c", true, false},
      {"0-a", true, true},
      {"-ab", false, false},
      {".ab", false, false},
      {"aB", false, false},
      {"", false, false},
      {"a_b", false, false},
      {"\xc3\xa9", false, false},
  };
  for (const auto& p : patterns) {
    EXPECT_EQ(kovlin::is_registry_slug(p.text), p.slug) << p.text;
    EXPECT_EQ(kovlin::is_experiment_id(p.text), p.experiment) << p.text;
  }
}

// Writes an orval-kind charter with an experiment and an end time and checks the exact text.
// Members come in a fixed order whatever the input order, and location keys are sorted
// (definition, latest, manifest). An absent orval is written as null, embedded quotes are escaped,
// and the text ends with a newline. Reading the text back must give an equal Charter.
TEST(KovlinCharter, WritesTheCanonicalTextAndReadsItBackEqual) {
  const auto schema = release_schema();
  const auto members =
      with(with(with(releases_members(), "kind", R"("orval")"), "experiment", R"("ab-1")"), "locations",
           R"({"manifest":"https://o.org/{manifest_version}","latest":"https://o.org/\"l\"",)"
           R"("definition":"https://o.org/{kind}/{urn_hash}/{version}"})");
  // Dropping orval is accepted here because an orval-kind charter takes a null orval.
  auto charter = kovlin::parse_charter(document(with(with(members, "orval", ""), "not_after", "5000")), schema);
  ASSERT_TRUE(charter) << kovlin::describe_charter_error(charter.error());
  const std::string text = kovlin::serialize_charter(*charter, schema);
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"orvalane-registry-charter/1\",\n"
            "  \"anchor\": \"https://releases.example.org\",\n"
            "  \"kind\": \"orval\",\n"
            "  \"slug\": \"zelkorin\",\n"
            "  \"environment\": \"prod\",\n"
            "  \"experiment\": \"ab-1\",\n"
            "  \"locations\": {\n"
            "    \"definition\": \"https://o.org/{kind}/{urn_hash}/{version}\",\n"
            "    \"latest\": \"https://o.org/\\\"l\\\"\",\n"
            "    \"manifest\": \"https://o.org/{manifest_version}\"\n"
            "  },\n"
            "  \"orval\": null,\n"
            "  \"issued_at\": 1000,\n"
            "  \"not_after\": 5000\n"
            "}\n");
  EXPECT_EQ(kovlin::parse_charter(text, schema), *charter);

  auto plain = *kovlin::parse_charter(document(releases_members()), schema);
  EXPECT_EQ(kovlin::parse_charter(kovlin::serialize_charter(plain, schema), schema), plain);
  // A charter with no experiment still writes the member, as null.
  EXPECT_NE(kovlin::serialize_charter(plain, schema).find("  \"experiment\": null,\n"), std::string::npos);
  // Even with no locations and no anchor fields, the writer still emits "locations": {} and
  // "orval": null in their places.
  plain.locations.clear();
  plain.anchor_fields.clear();
  const auto bare = kovlin::serialize_charter(plain, schema);
  EXPECT_NE(bare.find("  \"locations\": {},\n  \"orval\": null,\n"), std::string::npos) << bare;
}

}  // namespace
