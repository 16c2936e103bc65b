// Random configurations through the writer, Python's tomllib and our own reader.
#include <gtest/gtest.h>

#include "core/config/config_reader.h"
#include "core/config/config_test_support.h"
#include "core/config/config_writer.h"

namespace tevra::config {
namespace {

using testing::RandomConfig;
using testing::TempDir;

// Index 0 is the empty config, index 1 the built-in one, and indices 2 to 301 are random. Both
// tests call this separately, and the constant seed is meant to give them the same samples.
std::vector<Config> sample_configs() {
  std::vector<Config> out = {Config{}, config_builtin_default()};
  RandomConfig gen(0x5eed);
  for (int i = 0; i < 300; ++i) out.push_back(gen.next());
  return out;
}

TEST(ConfigRoundTrip, TomllibReadsWhatTheWriterMeant) {
  TempDir dir;
  const auto configs = sample_configs();
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    auto text = config_serialize_toml(configs[i]);
    // The assertion ends the test here, so the dereference of `text` below happens only when
    // serializing succeeded.
    ASSERT_TRUE(text.has_value()) << text.error();
    files.push_back(dir.path() / ("c" + std::to_string(i) + ".toml"));
    testing::write_file(files.back(), *text);
  }
  // All files go to Python in one call, and results are matched to configs by position alone, so
  // `files` must keep the order of `configs`.
  auto parsed = testing::tomllib_parse(files);
  // A machine without a suitable Python fails this test; it isn't skipped.
  ASSERT_TRUE(parsed.has_value()) << "python3 with tomllib could not be run";
  for (std::size_t i = 0; i < configs.size(); ++i) {
    EXPECT_EQ((*parsed)[i], testing::config_to_json(configs[i])) << "config " << i << ":\n"
                                                                 << testing::read_file(files[i]);
  }
}

TEST(ConfigRoundTrip, ReaderGivesBackTheSameConfig) {
  for (const auto& c : sample_configs()) {
    auto text = config_serialize_toml(c);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto read = config_from_toml(*text);
    ASSERT_TRUE(read.has_value()) << read.error() << "\n" << *text;
    EXPECT_EQ(*read, c) << *text;
    // The second route goes through the value tree instead of straight to a Config. Both routes
    // must end in a value equal to the original.
    auto tree = config_parse_value_tree(*text);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    auto loaded = config_from_value_tree(*tree);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, c);
  }
}

}  // namespace
}  // namespace tevra::config
