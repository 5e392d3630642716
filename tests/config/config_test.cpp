/*
 * Checks that the product catalogue is found in the right folder, and that parsing its JSON gives
 * either the expected records or an exact error. The lookup tests put files under a temporary
 * folder and call lookup_resource and list_products, removing or blanking one root at a time to
 * see which takes over. The parser tests build JSON text with two small helpers, change one member
 * and pass it to parse_app_config without touching the disk. Most of them loop over a table of
 * cases, where an empty or absent expectation selects the other branch of the loop.
 */
#ifdef _WIN32
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "config/app_config.hpp"
#include "support/files.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

// "res/" stands for the folder beside the executable, "share/" for the installed data folder,
// "proj/" for the project folder.
class Resources : public ::testing::Test {
 protected:
  ResourceRoots roots() const {
    ResourceRoots r;
    // The folder path is captured by value, so the function stays usable after roots() has
    // returned.
    r.resolve = [res = tmp_ / "res"](std::string_view name) -> std::expected<fs::path, std::string> {
      return res / name;
    };
    r.installed_dir = tmp_ / "share";
    r.project_dir = tmp_ / "proj";
    return r;
  }
  // GoogleTest builds a new fixture object for each test, so each one works with its own TempDir.
  TempDir tmp_;
};

// Both arguments are pasted in unescaped. `extra` lands after the last member, just before the
// closing brace, so it must start with a comma, as in `,"chip":"again"`.
std::string product(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","displayName":"Name of )" + id +
         R"(","chip":"esp32s3","flashMode":"dio","flashFreq":"80m","flashSize":"4MB","baudRate":921600,)"
         R"("eraseFirst":false,"appImageAddress":"0x10000","images":[{"path":"app.bin","address":"0x10000"}])" +
         extra + "}";
}

// Here `extra` goes in front of "products", so it must end with a comma, the reverse of product().
// `products` is the bare inside of the array: objects separated by commas, or nothing for an empty
// list.
std::string catalogue(const std::string& products, const std::string& extra = "") {
  return R"({"esptoolPath":"tools/esptool.exe","firmwareDir":"firmware",)" + extra + R"("products":[)" + products +
         "]}";
}

TEST_F(Resources, TheFolderBesideTheExecutableComesFirst) {
  write_file(tmp_ / "res/app-config.json", catalogue(product("beside")));
  // The project root has an extra "resources" level; the other two roots hold the files directly.
  write_file(tmp_ / "proj/resources/app-config.json", catalogue(product("project")));
  EXPECT_EQ(lookup_resource(roots(), "app-config.json"), tmp_ / "res/app-config.json");
  EXPECT_EQ(list_products(roots()).value(), (std::vector<ProductSummary>{{"beside", "Name of beside"}}));

  fs::remove(tmp_ / "res/app-config.json");
  EXPECT_EQ(lookup_resource(roots(), "app-config.json"), tmp_ / "proj/resources/app-config.json");
  EXPECT_EQ(list_products(roots()).value(), (std::vector<ProductSummary>{{"project", "Name of project"}}));
}

TEST_F(Resources, TheInstalledDataFolderComesBetweenTheExecutablesFolderAndTheProject) {
  write_file(tmp_ / "res/app-config.json", catalogue(product("beside")));
  write_file(tmp_ / "share/app-config.json", catalogue(product("installed")));
  // The tool is left out of res/ while the catalogue is there, which shows that the search runs
  // per name: one root winning for the catalogue does not bind the tool to it.
  write_file(tmp_ / "share/tools/esptool.exe", "");
  write_file(tmp_ / "proj/resources/app-config.json", catalogue(product("project")));
  write_file(tmp_ / "proj/resources/tools/esptool.exe", "");
  EXPECT_EQ(lookup_resource(roots(), "app-config.json"), tmp_ / "res/app-config.json");
  EXPECT_EQ(lookup_resource(roots(), "tools/esptool.exe"), tmp_ / "share/tools/esptool.exe");

  fs::remove(tmp_ / "res/app-config.json");
  EXPECT_EQ(list_products(roots()).value(), (std::vector<ProductSummary>{{"installed", "Name of installed"}}));

  // share/ still holds its catalogue at this point, so getting "project" shows that an empty
  // installed_dir takes that root out of the search.
  ResourceRoots not_installed = roots();
  not_installed.installed_dir.clear();
  EXPECT_EQ(list_products(not_installed).value(), (std::vector<ProductSummary>{{"project", "Name of project"}}));
}

TEST_F(Resources, FailuresNameWhatWentWrong) {
  EXPECT_EQ(list_products(roots()),
            std::unexpected(FlashError{"resource_missing", "Required resource file is missing.", "app-config.json"}));
  // The help text repeats the requested name with its subfolder, not just the file name.
  EXPECT_EQ(lookup_resource(roots(), "tools/esptool.exe").error().help, "tools/esptool.exe");

  // A resolver that fails gives its own error code and passes its message on as help, distinct
  // from a file that is simply absent.
  ResourceRoots unresolvable = roots();
  unresolvable.resolve = [](std::string_view) -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("executable folder unknown"));
  };
  EXPECT_EQ(list_products(unresolvable),
            std::unexpected(FlashError{"resource_resolve_failed", "Unable to locate bundled resources.",
                                       "executable folder unknown"}));

  fs::create_directories(tmp_ / "res/app-config.json");  // found, since a folder exists, but unreadable
  EXPECT_EQ(list_products(roots()),
            std::unexpected(
                FlashError{"config_read_failed", "Unable to read app configuration.", "Is a directory (os error 21)"}));
}

TEST(DefaultResources, AreTheExecutablesFolderAndTheShippedCatalogue) {
  const ResourceRoots roots = default_resource_roots();
#ifdef _WIN32
  // GetModuleFileNameW returns the number of characters written, which serves as the length of the
  // string.
  wchar_t self[MAX_PATH];
  const fs::path exe_dir = fs::path(std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH))).parent_path();
#else
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
#endif
  EXPECT_EQ(roots.resolve("tools/esptool.exe"), exe_dir / "tools/esptool.exe");
  // The data folder is a sibling of the executable's folder: a program in /opt/x/bin gets
  // /opt/x/share/velmora-updater.
  EXPECT_EQ(roots.installed_dir, exe_dir.parent_path() / "share/velmora-updater");
  // Nothing sits beside the test executable, so the project folder's catalogue is read.
  const auto products = list_products(roots);
  ASSERT_TRUE(products.has_value()) << products.error().help.value_or("");
  ASSERT_FALSE(products->empty());
  EXPECT_EQ(products->front(), (ProductSummary{"velmora-s3-devkit", "Velmora S3 DevKit"}));
}

TEST(Catalogue, ListsEveryProductInFileOrderIgnoringUnlistedKeys) {
  // "b" is given twice and ahead of "a", so the result shows that products are neither sorted nor
  // merged by id. The unlisted keys sit at both levels, one of them with nested values the parser
  // has to skip over.
  const auto config = parse_app_config(catalogue(
      product("b", R"(,"notes":{"any":[1,null]})") + "," + product("a") + "," + product("b"), R"("version":3,)"));
  ASSERT_TRUE(config.has_value()) << config.error().help.value_or("");
  std::vector<std::string> ids;
  for (const auto& p : config->products) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "b"}));
  const ProductConfig& first = config->products[0];
  EXPECT_EQ(first.baudRate, 921600u);
  EXPECT_FALSE(first.eraseFirst);
  ASSERT_EQ(first.images.size(), 1u);
  EXPECT_EQ(first.images[0].address, "0x10000");

  // An empty list is valid, and so are empty strings, a zero baud rate and an address that is not
  // hex: parsing checks presence and type here, not whether the values make sense.
  EXPECT_TRUE(parse_app_config(catalogue("")).value().products.empty());
  EXPECT_TRUE(parse_app_config(R"({"esptoolPath":"","firmwareDir":"","products":[{"id":"","displayName":"","chip":"",)"
                               R"("flashMode":"","flashFreq":"","flashSize":"","baudRate":0,"eraseFirst":true,)"
                               R"("appImageAddress":"not hex","images":[]}]})")
                  .has_value());
}

// Column (1-based) of the last occurrence of `needle` in a one-line text.
std::string column_of_last(const std::string& text, const std::string& needle) {
  // rfind counts from 0, hence the + 1: "{}" in "ab{}" is found at 2 and gives "3".
  return std::to_string(text.rfind(needle) + 1);
}

TEST(Catalogue, FaultsSayWhatAndWhere) {
  // A missing key is reported at the closing brace of the object that lacks it, since only there
  // is its absence certain. The search for "}]" finds the brace of this product.
  const std::string no_images = catalogue(R"({"id":"x","displayName":"X","chip":"c","flashMode":"dio",)"
                                          R"("flashFreq":"80m","flashSize":"4MB","baudRate":1,"eraseFirst":false,)"
                                          R"("appImageAddress":"0x0"})");
  // The repeated key comes last in the product, so the last occurrence of "chip" is the one the
  // error must point at.
  const std::string twice = catalogue(product("x", R"(,"chip":"again")"));
  const std::string trailing = catalogue("") + " {}";
  struct Case {
    std::string text;
    // Empty when the text must parse, as with the last case, where only whitespace follows the
    // catalogue.
    std::string help;
  };
  const std::vector<Case> cases = {
      {no_images, "missing key `images` at line 1 column " + column_of_last(no_images, "}]")},
      {"{\n\"esptoolPath\":\"a\",\n\"firmwareDir\":\"b\"\n}", "missing key `products` at line 4 column 1"},
      {twice, "duplicate key `chip` at line 1 column " + column_of_last(twice, "\"chip\"")},
      {"\xEF\xBB\xBF" + catalogue(""), "byte-order mark is not allowed at line 1 column 1"},
      {trailing, "trailing characters at line 1 column " + column_of_last(trailing, "{}")},
      {catalogue("") + "\n\t\r\n", ""},
  };
  for (const auto& c : cases) {
    const auto config = parse_app_config(c.text);
    if (c.help.empty()) {
      EXPECT_TRUE(config.has_value()) << c.text;
      continue;
    }
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // rather than carry on.
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), (FlashError{"config_parse_failed", "App configuration is invalid.", c.help}));
  }
}

TEST(Catalogue, TypesAreStrict) {
  // Each pair is the faulty member and the key the error must name. 4294967296 is 2^32, one more
  // than 32 unsigned bits can hold; 115200.0 is whole but written as a fraction. In the last pair
  // the nested key is expected, not "images".
  const std::pair<std::string, std::string> wrong[] = {
      {R"("baudRate":115200.0)", "baudRate"},
      {R"("baudRate":-1)", "baudRate"},
      {R"("baudRate":4294967296)", "baudRate"},
      {R"("baudRate":"115200")", "baudRate"},
      {R"("eraseFirst":0)", "eraseFirst"},
      {R"("chip":null)", "chip"},
      {R"("images":{})", "images"},
      {R"("images":[{"path":"a.bin","address":4096}])", "address"},
  };
  for (const auto& [member, key] : wrong) {
    std::string text = product("x");
    // The name keeps its quotes, so the search below matches a key and not part of a value.
    const std::string name = member.substr(0, member.find(':'));
    // Replace the member of that name with the wrong one.
    const auto at = text.find(name + ":");
    // A plain value ends at the next comma or brace: for "baudRate":921600, the cut stops before
    // the comma, which stays. The images array contains commas and braces itself, but it is the
    // last member, so it runs up to the product's final brace. Adding a member after it in
    // product() would break this.
    const auto end = name == "\"images\"" ? text.size() - 1 : text.find_first_of(",}", at);
    text.replace(at, end - at, member);
    const auto config = parse_app_config(catalogue(text));
    ASSERT_FALSE(config.has_value()) << member;
    EXPECT_EQ(config.error().code, "config_parse_failed");
    EXPECT_NE(config.error().help->find("`" + key + "`"), std::string::npos) << *config.error().help;
  }
}

TEST(Catalogue, TheFlasherIsAutoUnlessTheFileChoosesOne) {
  struct Case {
    std::string member;
    std::string flasher;  // what is read; empty: a fault
    std::string help;
  };
  // Kept in a variable because the expected column is computed from it too. That computation uses
  // an empty product list while the parsed text has one product; the columns agree because this
  // member comes before "products".
  const std::string bad = R"("flasher":"fast",)";
  // null counts the same as leaving the key out, and the match is case-sensitive, so "Builtin" is
  // a fault.
  const std::vector<Case> cases = {
      {"", "auto", ""},
      {R"("flasher":null,)", "auto", ""},
      {R"("flasher":"auto",)", "auto", ""},
      {R"("flasher":"builtin",)", "builtin", ""},
      {R"("flasher":"esptool",)", "esptool", ""},
      {bad, "",
       "`flasher` must be one of \"auto\", \"builtin\", \"esptool\" at line 1 column " +
           column_of_last(catalogue("", bad), "\"fast\"")},
      {R"("flasher":"Builtin",)", "", ""},
      {R"("flasher":true,)", "", ""},
  };
  for (const auto& c : cases) {
    const auto config = parse_app_config(catalogue(product("x"), c.member));
    if (!c.flasher.empty()) {
      ASSERT_TRUE(config.has_value()) << c.member;
      EXPECT_EQ(config->flasher, c.flasher);
      continue;
    }
    ASSERT_FALSE(config.has_value()) << c.member;
    EXPECT_EQ(config.error().code, "config_parse_failed");
    EXPECT_NE(config.error().help->find("`flasher`"), std::string::npos) << *config.error().help;
    // Only the "fast" case fixes the whole message; for the others it is enough that the key is
    // named.
    if (!c.help.empty()) {
      EXPECT_EQ(config.error().help, c.help);
    }
  }
}

// How long a flash listens for the new firmware's start: 5 s unless the file says, 0 turns it off.
TEST(Catalogue, TheBootCheckIsFiveSecondsUnlessTheFileSays) {
  // nullopt marks a fault, because 0 is itself a valid setting and could not serve as the marker.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"", 5},
      {R"("bootCheckSeconds":null,)", 5},
      {R"("bootCheckSeconds":0,)", 0},
      {R"("bootCheckSeconds":12,)", 12},
      {R"("bootCheckSeconds":-1,)", std::nullopt},
      {R"("bootCheckSeconds":2.5,)", std::nullopt},
      {R"("bootCheckSeconds":"5",)", std::nullopt},
  };
  for (const auto& [member, seconds] : cases) {
    const auto config = parse_app_config(catalogue(product("x"), member));
    // This asks whether a value is expected, not whether it is non-zero, so the case with 0 takes
    // the success branch.
    if (seconds) {
      ASSERT_TRUE(config.has_value()) << member << " " << config.error().help.value_or("");
      EXPECT_EQ(config->bootCheckSeconds, *seconds) << member;
      continue;
    }
    ASSERT_FALSE(config.has_value()) << member;
    EXPECT_NE(config.error().help->find("`bootCheckSeconds`"), std::string::npos) << *config.error().help;
  }
}

}  // namespace
}  // namespace velmora::testing
