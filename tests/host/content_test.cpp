// The content table as the build makes it from the test pages: every file comes back as it
// was, with the type of its extension, and unknown paths get the main document.
#include "host/content.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

using namespace velmora::host;

std::string read_page(const std::string& relative) {
  // The path is joined as it is, so it must start with a slash. Binary mode keeps line endings
  // unchanged for the byte comparison.
  std::ifstream in(std::string(VELMORA_TEST_PAGES) + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ContentTable, EveryPageFileComesBackByteForByte) {
  const ContentTable& table = test_content_table();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(VELMORA_TEST_PAGES)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys are paths relative to the page folder, with a leading slash and forward slashes,
    // as a request would write them.
    const std::string key = "/" + entry.path().lexically_relative(VELMORA_TEST_PAGES).generic_string();
    auto served = serve(table, key);
    ASSERT_TRUE(served) << key << ": " << served.error();
    // Needed beside the success check: an unknown path also succeeds, with the main document, and
    // would otherwise hide a file that the table lacks.
    EXPECT_EQ(served->path, key);
    EXPECT_EQ(served->bytes, read_page(key)) << key;
  }
  // Each file was found above, so equal counts also rule out entries without a file.
  EXPECT_EQ(table.entries.size(), files);
  // Carried compressed: the table's bytes for the page are not the page itself.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(table.entries.front().compressed.data()),
                        table.entries.front().compressed.size()),
            read_page(std::string(table.entries.front().path)));
}

TEST(ContentTable, RequestPathsMapToEntriesOrTheMainDocument) {
  const struct {
    const char* request;
    const char* entry;
    const char* type;
  } rows[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/assets/page.js", "/assets/page.js", "text/javascript"},
      {"/assets/style.css?v=2#top", "/assets/style.css", "text/css"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/PAGE.JS", "/index.html", "text/html"},  // keys are exact
      {"/../index.html", "/index.html", "text/html"},
  };
  // The type is that of the entry served, not of the path asked for: "/assets/PAGE.JS" ends in a
  // script extension but gets the main document and therefore text/html.
  for (const auto& row : rows) {
    auto served = serve(test_content_table(), row.request);
    ASSERT_TRUE(served) << row.request;
    EXPECT_EQ(served->path, row.entry) << row.request;
    EXPECT_EQ(served->content_type, row.type) << row.request;
  }
}

// Unlike table keys, extensions match in either case. Only what follows the last dot of the last
// path part counts: "/archive.tar.gz" goes by "gz", and the dot in "/dir.v2/file" belongs to a
// folder.
TEST(ContentTable, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> rows[] = {
      {"/index.html", "text/html"},
      {"/assets/index-rwys9SRU.js", "text/javascript"},
      {"/assets/index-DZtCPhUA.css", "text/css"},
      {"/velmora-ui-logo.png", "image/png"},
      {"/assets/fonts/inter.woff2", "font/woff2"},
      {"/LOGO.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : rows) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ContentTable, CarriesTheScriptHashOfThePageScript) {
  const std::string script = read_page("/assets/page.js");
  gchar* hex =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(script.data()), script.size());
  std::string raw;
  // The checksum comes as 64 hex digits, but the hash source of a content security policy is the
  // base64 of the 32 raw bytes. Each pair of digits is turned back into one byte, "ff" into 255.
  for (int i = 0; hex[i]; i += 2) raw.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  g_free(hex);
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  const std::string expected = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  EXPECT_EQ(test_content_table().script_hash, expected);
  // 32 bytes give 44 base64 characters. With the 8 of 'sha256- and the closing quote that makes
  // 53.
  EXPECT_EQ(test_content_table().script_hash.size(), 53u);
}

TEST(ContentTable, BrokenEntriesAndMissingMainDocumentFailWithADescription) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  const auto& good = test_content_table().entries.front().compressed;  // a valid stream, cut short
  // The main document itself is broken here, so there is no good page to fall back on and the
  // failure has to come out as an error.
  const ContentEntry entries[] = {{"/index.html", good.first(good.size() / 2)}, {"/x.js", garbage}};
  const ContentTable broken{entries, "''"};
  auto truncated = serve(broken, "/index.html");
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().find("/index.html"), std::string::npos) << truncated.error();
  EXPECT_FALSE(serve(broken, "/x.js"));
  // With no entries even the fallback fails, and the error names the path that was requested, not
  // the main document.
  const ContentTable empty{{}, "''"};
  auto missing = serve(empty, "/anything");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/anything"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
