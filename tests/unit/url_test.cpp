#include "util/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrlUserinfo, ReplacesTheUserInformationOfTheFirstUrl) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://ann:tok@static.example.org/dist/x.tar.xz", "https://<redacted>@static.example.org/dist/x.tar.xz"},
      {"https://tok@host", "https://<redacted>@host"},
      {"https://a@b@host:8443/p", "https://<redacted>@host:8443/p"},
      {"git+https://ann:pw@host/repo.git", "git+https://<redacted>@host/repo.git"},
      {"--index=https://u:p@host/simple", "--index=https://<redacted>@host/simple"},
      {"https://host/user@example/x", "https://host/user@example/x"},
      {"https://host?mail=a@b", "https://host?mail=a@b"},
      {"https://host#a@b", "https://host#a@b"},
      {"https://host and me@there", "https://host and me@there"},
      {"no url@here", "no url@here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::redact_url_userinfo(c.text), c.shown) << c.text;
}

}  // namespace
