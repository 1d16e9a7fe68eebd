// Account write-back: any password round-trips, the rest of the file stays,
// the file ends with mode 0600 and no temp file is left.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "node/app/config.h"
#include "temp_dir.h"
#include "utils/ini/ini.h"

namespace {

using node::app::saveAccount;
using utils::ini::File;

// Each test gets a fresh temporary folder that holds config.ini at path_.
class SaveAccountTest : public testing::Test {
 protected:
  // The file is read again from disk on every call, so each check sees exactly what saveAccount
  // wrote. An absent key reads as "<unset>", which keeps it apart from the empty password case.
  std::string Value(const std::string& section, const std::string& key) {
    auto file = File::Read(path_);
    EXPECT_TRUE(file) << file.error().text;
    if (!file) return {};
    auto s = file->GetSection(section);
    EXPECT_TRUE(s) << section;
    if (!s) return {};
    return s->Value(key).value_or("<unset>");
  }
  // The 07777 mask keeps the permission and special bits, so any extra bit fails the check. A
  // folder holding exactly one entry proves that no temp file was left behind.
  void ExpectOnlyConfigFile() {
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  }

  TempDir dir_;
  // This must be declared after dir_, because it is initialised from dir_ and members are
  // initialised in declaration order.
  std::string path_ = dir_ / "config.ini";
};

TEST_F(SaveAccountTest, HostilePasswordsRoundTripAndTheRestStays) {
  dir_.Write("config.ini",
             "# kept comment\n"
             "[db]\ndriver = sqlite3\nsource = `/x;y.db`\n"
             "[account]\nnode_id = old\npassword = old\n"
             "[api]\naddr = 127.0.0.1:18000\n"
             "; trailing comment\n");
  // The passwords include every kind of quote, the comment characters, backslashes, a newline, tab
  // and CR, leading and trailing blanks, the empty string, and text that looks like a key line or
  // a section header.
  const std::string passwords[] = {
      "simple", "with \"double\" quotes", "'single'", "\"whole\"", "hash#tag", "semi;colon",
      "back\\slash\\", "new\nline", "`tick`", "``", "\"\"\"", "x\"\"\"`y\"", "  blanks  ", "",
      "a = b", "[account]", "all #;\\\n`\"'\t\r"};
  for (const auto& password : passwords) {
    // The node id is built from the password's length, so most rounds write a different id;
    // "simple", for example, gives node-6.
    ASSERT_TRUE(saveAccount(path_, "node-" + std::to_string(password.size()), password));
    EXPECT_EQ(Value("account", "password"), password);
    EXPECT_EQ(Value("account", "node_id"), "node-" + std::to_string(password.size()));
  }
  // The source was backquoted because of the ';' it contains, and after the rewrite it still reads
  // back without the quotes.
  EXPECT_EQ(Value("db", "source"), "/x;y.db");
  EXPECT_EQ(Value("api", "addr"), "127.0.0.1:18000");
  std::string text = dir_.Read("config.ini");
  // rfind with position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(text.rfind("# kept comment\n[db]\n", 0), 0u) << text;
  EXPECT_LT(text.find("[db]"), text.find("[account]"));
  EXPECT_LT(text.find("[account]"), text.find("[api]"));
  // Comment lines after the last key are kept too.
  EXPECT_TRUE(text.ends_with("addr = 127.0.0.1:18000\n; trailing comment\n")) << text;
  ExpectOnlyConfigFile();
}

TEST_F(SaveAccountTest, MissingFileGetsTheAccountSectionOnly) {
  // No file exists yet, so saveAccount creates one; its first section is account and it holds no
  // other.
  ASSERT_TRUE(saveAccount(path_, "id1", "pw;1"));
  auto file = File::Read(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->SectionNames(), std::vector<std::string>{"account"});
  EXPECT_EQ(Value("account", "password"), "pw;1");
  ExpectOnlyConfigFile();
}

TEST_F(SaveAccountTest, AccountSectionIsAppendedAfterTheOthers) {
  dir_.Write("config.ini", "[db]\ndriver = sqlite3\n[api]\naddr = :1\n");
  ASSERT_TRUE(saveAccount(path_, "id", "pw"));
  auto file = File::Read(path_);
  ASSERT_TRUE(file);
  // The account section is new, so it goes after the sections the file already had.
  EXPECT_EQ(file->SectionNames(), (std::vector<std::string>{"db", "api", "account"}));
}

TEST_F(SaveAccountTest, UnparsableFileIsAnErrorAndStaysUntouched) {
  const std::string broken = "[account\nnode_id = x\n";
  dir_.Write("config.ini", broken);
  auto saved = saveAccount(path_, "id", "pw");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find(path_ + ":1:"), std::string::npos) << saved.error().text;
  EXPECT_EQ(dir_.Read("config.ini"), broken);
}

}  // namespace
