#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "livery_sync/app/serve.h"
#include "overlay/server/server_config.h"

namespace {

// Whether a == b or a != b compiles, either way round.
template <class A, class B>
constexpr bool comparable = requires(const A& a, const B& b) {
  a == b;
}
|| requires(const A& a, const B& b) { b == a; }
|| requires(const A& a, const B& b) { a != b; };

}  // namespace

// The keys the programs check (the server's control key, the --serve access key) are held as
// base::Secret, which neither compares with == nor gives its text back: the only check of a
// key there is goes through matches(), that is through same_secret.
TEST(Secret, EveryKeyCheckGoesThroughTheOneComparison) {
  static_assert(std::is_same_v<decltype(overlay::ServerSettings::control_key), base::Secret>);
  static_assert(std::is_same_v<decltype(livery::Service::Options::key), base::Secret>);
  static_assert(!comparable<base::Secret, std::string>);
  static_assert(!comparable<base::Secret, std::string_view>);
  static_assert(!comparable<base::Secret, const char*>);
  static_assert(!comparable<base::Secret, base::Secret>);
  static_assert(!std::is_convertible_v<base::Secret, std::string_view>);
  static_assert(!std::is_convertible_v<base::Secret, std::string>);

  struct Case {
    const char* name;
    std::string key;
    std::string given;
    bool same;
  };
  const Case cases[] = {
      {"equal", "0123456789abcdef", "0123456789abcdef", true},
      {"first byte differs", "0123456789abcdef", "x123456789abcdef", false},
      {"last byte differs", "0123456789abcdef", "0123456789abcdeX", false},
      {"case differs", "s3cret-key", "S3cret-key", false},
      {"a prefix", "0123456789abcdef", "0123456789abcde", false},
      {"one byte more", "0123456789abcdef", "0123456789abcdef0", false},
      {"a zero byte inside", std::string("ab\0cd", 5), std::string("ab\0ce", 5), false},
      {"nothing given", "s3cret-key", "", false},
      {"both empty", "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::same_secret(c.key, c.given), c.same) << c.name;
    EXPECT_EQ(base::same_secret(c.given, c.key), c.same) << c.name;
    EXPECT_EQ(base::Secret(c.key).matches(c.given), c.same) << c.name;
  }
  EXPECT_TRUE(base::Secret().empty());
  EXPECT_EQ(base::Secret("0123456789abcdef").size(), 16u);
}
