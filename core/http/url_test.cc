/*
 * Tables of input and expected text for masking, appending to a query and reading the scheme.
 */
#include "core/http/url.h"

#include <gtest/gtest.h>

namespace tevra::http {
namespace {

TEST(Url, MasksTheAkQueryValueOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "back" ends in "ak" only in part and "akx" begins with it; both must stay, since the whole
  // name has to match.
  const Case cases[] = {
      {"https://h/v1/chat?ak=SECRET", "https://h/v1/chat?ak=***"},
      {"https://h/p?x=1&ak=SECRET&y=2#frag", "https://h/p?x=1&ak=***&y=2#frag"},
      {"https://h/p?AK=SECRET", "https://h/p?AK=***"},
      {"https://h/p?back=1&akx=2", "https://h/p?back=1&akx=2"},
      {"https://h/p", "https://h/p"},
      {"not a url ak=1", "not a url ak=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.in), c.want) << c.in;
}

TEST(Url, AppendsEncodedQuery) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The value "a+b c" shows that a space becomes "%20" and a real plus "%2B". The new pair must
  // land before "#f".
  const Case cases[] = {
      {"https://h/p", "https://h/p?ak=a%2Bb%20c"},
      {"https://h/p?x=1", "https://h/p?x=1&ak=a%2Bb%20c"},
      {"https://h/p?", "https://h/p?ak=a%2Bb%20c"},
      {"https://h/p#f", "https://h/p?ak=a%2Bb%20c#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_query(c.url, "ak", "a+b c"), c.want) << c.url;
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("/relative"), "");
}

}  // namespace
}  // namespace tevra::http
