// Construction of both services from the settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "platform/text/Base64.h"
#include "session/ServiceSettings.h"
#include "session/SettingsTable.h"
#include "session/UploadTuning.h"
#include "support/ServiceAccess.h"
#include "support/TestEnv.h"

namespace {

class ServiceSettings : public ::testing::Test {
 protected:
  void write(const std::string& global, const std::string& updateFlags = "") {
    zutest::WriteFile(path_, "[GlobalParam]\n" + global + "\n[UpdateFlags]\n" + updateFlags + "\n");
  }
  zutest::TempDir dir_;
  std::string path_ = dir_.file("zucloud.conf");
  zutest::ScopedEnv config_{"ZUCLOUD_CONFIG", path_};
  zutest::ScopedEnv logDir_{"ZUCLOUD_LOG_DIR", dir_.path()};

  // The tuning an upload reads from a settings file of `global`.
  zu::UploadTuning tuningFor(const std::string& global) {
    write(global);
    return zu::ReadUploadTuning(10);
  }

  // What the services write about the settings when they open their log.
  std::string logAtInit() {
    const std::string file = dir_.file("ZUCloudService.log");
    ::unlink(file.c_str());
    EvDebugFileInstance instance;
    EvDebug log(nullptr);
    log.initialize(&instance, EvDebug::kZuCloudLogId, 0, false, "");
    zu::LogSettingsFileNotice(&log, "init");
    return zutest::ReadFile(file);
  }
};

// The defaults of the settings both services read the same way.
template <class Service>
void ExpectSharedDefaults(const Service& service, const char* which) {
  EXPECT_FALSE(service.m_bEnableTCPKeepAlive) << which;
  EXPECT_EQ(service.m_nKeepIdleSeconds, 120) << which;
  EXPECT_EQ(service.m_nKeepIntervalSeconds, 60) << which;
  EXPECT_EQ(service.m_nRetryCount, 30) << which;
}

TEST_F(ServiceSettings, DefaultsWithoutAnySetting) {
  zutest::FolderServiceAccess folder;
  ExpectSharedDefaults(folder, "folder");
  EXPECT_EQ(folder.m_chunkSize, 4194304);
  EXPECT_EQ(folder.m_bInitialized, 0);
  EXPECT_EQ(folder.m_bFolderReady, 0);

  zutest::BlobServiceAccess blob;
  ExpectSharedDefaults(blob, "blob");
  EXPECT_EQ(blob.m_uploadBlobSize, 16777216);
  EXPECT_EQ(blob.m_uploadStreamCount, 10);
  EXPECT_TRUE(blob.m_bAPIMode);
  EXPECT_FALSE(blob.m_bAzureFunctionsMode);
  EXPECT_EQ(blob.m_nMaximumBackoff, 16);
}

TEST_F(ServiceSettings, KeepAliveFlagAndTimes) {
  write("", "nEnableTCPKeepAlive = 0\nnKeepIdleSeconds = 7\nnKeepIntervalSeconds = 3");
  {
    zutest::FolderServiceAccess folder;
    EXPECT_FALSE(folder.m_bEnableTCPKeepAlive) << "present with 0 means off";
    EXPECT_EQ(folder.m_nKeepIdleSeconds, 7);
    EXPECT_EQ(folder.m_nKeepIntervalSeconds, 3);
  }
  write("", "nEnableTCPKeepAlive = 5");
  zutest::BlobServiceAccess blob;
  EXPECT_TRUE(blob.m_bEnableTCPKeepAlive);
  EXPECT_EQ(blob.m_nKeepIdleSeconds, 120);
}

// Found by the settings fuzz target: a keep-alive time above LONG_MAX (the
// type the gateway takes) wrapped to a negative number of seconds on its way
// from the unsigned settings lookup into the services.
TEST_F(ServiceSettings, KeepAliveTimesBeyondLongKeepTheDefaults) {
  write("",
        "nEnableTCPKeepAlive = 1\n"
        "nKeepIdleSeconds = 9223372036854775808\n"
        "nKeepIntervalSeconds = 18446744073709551615");
  zu::KeepAliveSettings settings = zu::ReadKeepAliveSettings();
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.idleSeconds, 120);
  EXPECT_EQ(settings.intervalSeconds, 60);
  {
    zutest::FolderServiceAccess folder;
    EXPECT_EQ(folder.m_nKeepIdleSeconds, 120);
    EXPECT_EQ(folder.m_nKeepIntervalSeconds, 60);
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_nKeepIdleSeconds, 120);
    EXPECT_EQ(blob.m_nKeepIntervalSeconds, 60);
  }

  // The largest value the gateway takes is still used as given.
  write("",
        "nEnableTCPKeepAlive = 1\n"
        "nKeepIdleSeconds = 9223372036854775807\n"
        "nKeepIntervalSeconds = 0");
  settings = zu::ReadKeepAliveSettings();
  EXPECT_EQ(settings.idleSeconds, 9223372036854775807LL);
  EXPECT_EQ(settings.intervalSeconds, 0);
}

TEST_F(ServiceSettings, BlockSizeRules) {
  const std::pair<const char*, long long> cases[] = {
      {"0", 16777216},
      {"-5", 16777216},
      {"1", 1048576},
      {"4", 4194304},
      {"abc", 16777216},
      // 2048 MiB and above are converted in 64 bits instead of overflowing.
      {"2048", 2147483648LL},
      {"4096", 4294967296LL}};
  for (const auto& [value, expected] : cases) {
    write(std::string("DRBackupUploadBlobSize = ") + value);
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_uploadBlobSize, expected) << value;
  }
}

TEST_F(ServiceSettings, RetryCountStreamsAndBackoffBounds) {
  write(
      "DRBackupRetryCount = 0\nDRBackupUploadStreamCount = -2\nZUCloudDRBackupMaximumBackoff = 0");
  {
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_nRetryCount, 30);
    EXPECT_EQ(blob.m_uploadStreamCount, 10);
    EXPECT_EQ(blob.m_nMaximumBackoff, 0);
  }
  write(
      "DRBackupRetryCount = 1\nDRBackupUploadStreamCount = 3\nZUCloudDRBackupMaximumBackoff = "
      "3600");
  {
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_nRetryCount, 1);
    EXPECT_EQ(blob.m_uploadStreamCount, 3);
    EXPECT_EQ(blob.m_nMaximumBackoff, 3600);
  }
  for (const char* bad : {"3601", "-1"}) {
    write(std::string("ZUCloudDRBackupMaximumBackoff = ") + bad);
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_nMaximumBackoff, 16) << bad;
  }
}

// The integrity and tier settings, read when each upload starts.
TEST_F(ServiceSettings, ContentMd5WordAndAccessTiers) {
  struct Row {
    const char* settings;
    bool md5;
    const char* tier;
    bool refused;
  };
  const Row rows[] = {
      {"", false, "", false},
      {"bEnableZUCloudDRBackupContentMD5 = TRUE\nDRBackupUploadAccessTier = cOOL", true, "Cool",
       false},
      {"bEnableZUCloudDRBackupContentMD5 = yes\nDRBackupUploadAccessTier = ARCHIVE", false,
       "Archive", false},
      {"DRBackupUploadAccessTier = hot", false, "Hot", false},
      {"DRBackupUploadAccessTier = Cold", false, "Cold", false},
      {"DRBackupUploadAccessTier =", false, "", false},
      {"DRBackupUploadAccessTier = Warm", false, "", true},
      {"DRBackupUploadAccessTier = Cool Archive", false, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    const zu::UploadTuning tuning = tuningFor(row.settings);
    EXPECT_EQ(tuning.contentMd5, row.md5);
    EXPECT_EQ(tuning.accessTier, row.tier);
    if (row.refused) {
      EXPECT_NE(tuning.accessTierProblem.find("\"DRBackupUploadAccessTier\""), std::string::npos);
      EXPECT_NE(tuning.accessTierProblem.find("Hot, Cool, Cold or Archive"), std::string::npos);
    } else {
      EXPECT_EQ(tuning.accessTierProblem, "");
    }
  }
}

// "bEnableZUCloudDRBackupVerify" and "bEnableZUCloudDRBackupKeepPageCache",
// read when each upload starts: off unless the word is "true" in any letter
// case; a word other than true or false is named in a warning.
TEST_F(ServiceSettings, VerifyAndKeepPageCacheWords) {
  const struct {
    const char* lines;
    bool verify;
    bool keepPageCache;
    const char* warned;
  } rows[] = {
      {"", false, false, nullptr},
      {"bEnableZUCloudDRBackupVerify = TRUE", true, false, nullptr},
      {"bEnableZUCloudDRBackupVerify = true", true, false, nullptr},
      {"bEnableZUCloudDRBackupVerify = yes", false, false, "bEnableZUCloudDRBackupVerify"},
      {"bEnableZUCloudDRBackupVerify = 1", false, false, "bEnableZUCloudDRBackupVerify"},
      {"bEnableZUCloudDRBackupVerify =", false, false, nullptr},
      {"bEnableZUCloudDRBackupKeepPageCache = True", false, true, nullptr},
      {"bEnableZUCloudDRBackupKeepPageCache = false", false, false, nullptr},
      {"bEnableZUCloudDRBackupKeepPageCache = on", false, false,
       "bEnableZUCloudDRBackupKeepPageCache"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    const zu::UploadTuning tuning = tuningFor(row.lines);
    EXPECT_EQ(tuning.verify, row.verify);
    EXPECT_EQ(tuning.keepPageCache, row.keepPageCache);
    const std::string log = logAtInit();
    EXPECT_EQ(zutest::CountOccurrences(log, "which counts as false"), row.warned ? 1u : 0u);
    if (row.warned) {
      EXPECT_NE(log.find(std::string("Setting \"") + row.warned + "\" is ["), std::string::npos);
    }
  }
}

TEST_F(ServiceSettings, ModeWords) {
  const std::pair<const char*, bool> apiCases[] = {
      {"TRUE", true}, {"False", false}, {"1", false}, {"yes", false}, {"", true}, {"true", true}};
  for (const auto& [word, expected] : apiCases) {
    write(std::string("bEnableZUCloudDRBackupAPIMode = ") + word);
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.m_bAPIMode, expected) << "'" << word << "'";
    // A word other than true or false keeps its meaning (false) and is
    // named in a warning when the log opens.
    const std::string line =
        std::string("Warning: Setting \"bEnableZUCloudDRBackupAPIMode\" is [") + word +
        "], which counts as false";
    EXPECT_EQ(logAtInit().find(line) != std::string::npos,
              std::string(word) == "1" || std::string(word) == "yes")
        << "'" << word << "'";
  }
  write("bEnableZUCloudDRBackupAzureFunctionsMode = True");
  {
    zutest::BlobServiceAccess blob;
    EXPECT_TRUE(blob.m_bAzureFunctionsMode);
  }
  write("bEnableZUCloudDRBackupAzureFunctionsMode =");
  zutest::BlobServiceAccess blob;
  EXPECT_FALSE(blob.m_bAzureFunctionsMode);
}

TEST_F(ServiceSettings, ConnectionReuseWordAndSingleRequestBounds) {
  const struct {
    const char* lines;
    bool reuse;
    int singleRequestMiB;
  } rows[] = {
      {"", true, 0},
      {"bEnableZUCloudConnectionReuse = FALSE\nDRBackupUploadSingleRequestMiB = 0", false, 0},
      {"bEnableZUCloudConnectionReuse = True\nDRBackupUploadSingleRequestMiB = 4", true, 4},
      {"bEnableZUCloudConnectionReuse = yes\nDRBackupUploadSingleRequestMiB = 256", false, 256},
      {"bEnableZUCloudConnectionReuse =\nDRBackupUploadSingleRequestMiB = 257", true, 256},
      {"DRBackupUploadSingleRequestMiB = -3", true, 0},
      {"DRBackupUploadSingleRequestMiB = 4096x", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    write(row.lines);
    EXPECT_EQ(zu::ReadConnectionReuse(), row.reuse);
    EXPECT_EQ(zu::ReadUploadTuning(10).singleRequestMiB, row.singleRequestMiB);
  }
}

// Settings files with the usual typos: what init warns about (each
// warning's text after "settings file PATH, ") and the web-console URL the
// services then use. Names stay case-sensitive: a typo is warned about,
// never taken for the setting.
TEST_F(ServiceSettings, TyposAreWarnedAboutAndTheUrlUsedIsNamed) {
  const std::string fromSetting = "https://a.test/wc] from setting \"Cloud URL\" of " + path_;
  const std::string noSetting = " (the settings file " + path_ + " has no \"Cloud URL\")";
  const std::string byDefault =
      std::string(zu::kDefaultCloudUrl) + "] the built-in default" + noSetting;
  const struct {
    const char* file;
    std::vector<std::string> warnings;
    std::string url;  // DescribeCloudUrl after its "["
  } rows[] = {
      {"[GlobalParam]\nCloud URL = https://a.test/wc\n# Cloud Url : x\n\n", {}, fromSetting},
      {"[GlobalParam]\nCloud Url = https://a.test/wc\n",
       {"line 2: \"Cloud Url\" is not a setting, so it is not read. Did you mean \"Cloud URL\"?"},
       byDefault},
      {"[GlobalParams]\nCloud URL = https://a.test/wc\n",
       {"line 1: section [GlobalParams] is not read, nor any setting in it. Did you mean "
        "[GlobalParam]?"},
       byDefault},
      {"[globalparam]\nCloud URL = https://a.test/wc\n",
       {"line 1: section [globalparam] is not read, nor any setting in it. Did you mean "
        "[GlobalParam]?"},
       byDefault},
      {"Cloud URL = https://a.test/wc\n[GlobalParam]\n",
       {"line 1: \"Cloud URL\" comes before any section line, so it is not read. It belongs in "
        "[GlobalParam]."},
       byDefault},
      {"CloudURL = https://a.test/wc\n",
       {"line 1: \"CloudURL\" comes before any section line, so it is not read. Did you mean "
        "\"Cloud URL\" in [GlobalParam]?"},
       byDefault},
      {"[GlobalParam]\nCloud URL : https://a.test/wc\n",
       {"line 2: the line is not \"key = value\", so it is not read. Did you mean \"Cloud URL = "
        "...\"?"},
       byDefault},
      {"[GlobalParam\nCloud URL = https://a.test/wc\n",
       {"line 1: a section line without its closing \"]\"; it is not read, and the lines after "
        "it are outside any section.",
        "line 2: \"Cloud URL\" comes before any section line, so it is not read. It belongs in "
        "[GlobalParam]."},
       byDefault},
      {"[GlobalParam]\nCloud URL = https://a.test/wc\nDRBackupUploadMaxMbps = 100Mbit\n",
       {"line 3: \"DRBackupUploadMaxMbps\" is [100Mbit], not a whole number from -2147483648 to "
        "2147483647; its default (none) is used instead."},
       fromSetting},
      // The bounds of the table, both sides.
      {"[GlobalParam]\nDRBackupRetryCount = 0\nDRBackupUploadSingleRequestMiB = 257\n"
       "DRBackupUploadStreamCount = 1\nDRBackupUploadSingleRequestMiB = 256\n"
       "ZUCloudDRBackupMaximumBackoff = 3601\nZUCloudDRBackupMaximumBackoff = 3600\n"
       "DRBackupUploadMaxMbps = 0\n",
       {"line 2: \"DRBackupRetryCount\" is [0], below its smallest value 1; its default (30) is "
        "used instead.",
        "line 3: \"DRBackupUploadSingleRequestMiB\" is [257], above its largest value 256; 256 "
        "is used instead.",
        "line 6: \"ZUCloudDRBackupMaximumBackoff\" is [3601], above its largest value 3600; its "
        "default (16) is used instead."},
       byDefault},
      {"[UpdateFlags]\nnKeepIdleSeconds = 12s\nnKeepIntervalSeconds = 18446744073709551615\n"
       "[GlobalParam]\nnKeepIdleSeconds = 5\n",
       {"line 2: \"nKeepIdleSeconds\" is [12s], not a whole number of 0 or more (digits only); its "
        "default (120) is used instead.",
        "line 3: \"nKeepIntervalSeconds\" is [18446744073709551615], above its largest value "
        "9223372036854775807; its default (60) is used instead.",
        "line 5: \"nKeepIdleSeconds\" is not read in [GlobalParam]: it belongs in [UpdateFlags]."},
       byDefault},
      // The suggestion's distance, both sides: three letters off, then four.
      {"[GlobalParam]\nxCloud URLxx = 1\nxxCloud URLxx = 2\n",
       {"line 2: \"xCloud URLxx\" is not a setting, so it is not read. Did you mean \"Cloud "
        "URL\"?",
        "line 3: \"xxCloud URLxx\" is not a setting, so it is not read."},
       byDefault},
      // A line that is not read is never quoted: it may be a password.
      {"[GlobalParam]\nhunter2-S3cret\nproxy: http://u:hunter2@p.test\n",
       {"line 2: the line is not \"key = value\", so it is not read.",
        "line 3: the line is not \"key = value\", so it is not read."},
       byDefault},
      {"[GlobalParam]\nCloud URL = https://ann:pw-9@a.test/wc\n",
       {},
       "https://***@a.test/wc] from setting \"Cloud URL\" of " + path_},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    zutest::WriteFile(path_, row.file);
    const std::string log = logAtInit();
    EXPECT_EQ(zutest::CountOccurrences(log, "Warning: "), row.warnings.size()) << log;
    for (const std::string& warning : row.warnings) {
      EXPECT_EQ(zutest::CountOccurrences(log, "Warning: settings file " + path_ + ", " + warning),
                1u)
          << log;
    }
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("pw-9"), std::string::npos);
    zutest::FolderServiceAccess folder;
    EXPECT_EQ(folder.describeConsoleURL(), "[" + row.url);
    zutest::BlobServiceAccess blob;
    EXPECT_EQ(blob.describeConsoleURL(), "[" + row.url);
  }

  // setURL counts only without the setting.
  zutest::WriteFile(path_, "[GlobalParam]\n");
  zutest::FolderServiceAccess folder;
  folder.setURL("https://set.test/wc");
  EXPECT_EQ(folder.describeConsoleURL(), "[https://set.test/wc] given with setURL" + noSetting);
  zutest::WriteFile(path_, "[GlobalParam]\nCloud URL = https://a.test/wc\n");
  EXPECT_EQ(folder.describeConsoleURL(), "[" + fromSetting);
}

TEST_F(ServiceSettings, PasswordIsStoredAsOneLineOfBase64) {
  const std::string longPassword(200, 'p');
  std::string wrapped;
  base64Encode(longPassword, wrapped);
  ASSERT_NE(wrapped.find('\n'), std::string::npos) << "the encoder breaks long output";

  zutest::FolderServiceAccess folder;
  folder.setPassword(longPassword);
  EXPECT_EQ(folder.m_password.find('\n'), std::string::npos);
  std::string decoded;
  ASSERT_EQ(base64Decode(folder.m_password, decoded), 0);
  EXPECT_EQ(decoded, longPassword);

  zutest::BlobServiceAccess blob;
  blob.setPassword("s3cr3t");
  EXPECT_EQ(blob.m_password, "czNjcjN0");
  blob.setURL("http://a");
  blob.setUploadURL("http://b");
  blob.setUserName("ann");
  EXPECT_EQ(blob.m_url, "http://a");
  EXPECT_EQ(blob.m_uploadURL, "http://b");
  EXPECT_EQ(blob.m_userName, "ann");
}

}  // namespace

// ---------------------------------------------------------------------------
// The settings table and the operations guide's table of settings name the
// same keys with the same section, type and default.

namespace {

struct DocRow {
  std::string section, type, defaultText;
};

// "| `[GlobalParam]` | `Cloud URL` | string | see below | ..." rows of the
// guide's settings table, by key.
std::map<std::string, DocRow> DocumentedSettings(const std::string& text) {
  std::map<std::string, DocRow> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("| `[", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream cellStream(line.substr(2));
    std::string cell;
    while (std::getline(cellStream, cell, '|')) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (cells.size() < 4) continue;
    auto unquote = [](const std::string& c) { return c.substr(1, c.size() - 2); };
    const std::string section = unquote(unquote(cells[0]));  // `[GlobalParam]`
    rows[unquote(cells[1])] = DocRow{section, cells[2].substr(0, cells[2].find(',')), cells[3]};
  }
  return rows;
}

const char* TypeName(zu::SettingType type) {
  switch (type) {
    case zu::SettingType::kInt:
      return "int";
    case zu::SettingType::kUnsigned:
      return "unsigned";
    case zu::SettingType::kWord:
      return "word";
    case zu::SettingType::kString:
      return "string";
  }
  return "?";
}

}  // namespace

TEST(SettingsTable, MatchesTheOperationsGuide) {
  std::ifstream file(std::string(ZUCLOUD_SOURCE_DIR) + "/docs/operations.md");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::map<std::string, DocRow> documented = DocumentedSettings(text.str());
  ASSERT_FALSE(documented.empty());
  for (size_t i = 0; i < zu::kSettingCount; ++i) {
    const zu::SettingRow& setting = zu::kSettings[i];
    SCOPED_TRACE(setting.key);
    EXPECT_EQ(zu::FindSetting(setting.key), &setting) << "one row per key";
    const auto row = documented.find(setting.key);
    ASSERT_NE(row, documented.end()) << "not in docs/operations.md";
    EXPECT_EQ(row->second.section, setting.section);
    EXPECT_EQ(row->second.type, TypeName(setting.type));
    EXPECT_EQ(row->second.defaultText, setting.defaultText);
  }
  for (const auto& [key, row] : documented) {
    EXPECT_NE(zu::FindSetting(key.c_str()), nullptr)
        << key << " is documented but not in the table";
  }
}

// The default a reader gets is the one the table writes for the guide: the
// number itself, 0 for "off" and "none", 1 and 0 for "true" and "false".
TEST(SettingsTable, WrittenDefaultsAreTheDefaultsRead) {
  for (size_t i = 0; i < zu::kSettingCount; ++i) {
    const zu::SettingRow& setting = zu::kSettings[i];
    SCOPED_TRACE(setting.key);
    const std::string text = setting.defaultText;
    switch (setting.type) {
      case zu::SettingType::kInt:
      case zu::SettingType::kUnsigned:
        if (text == "off" || text == "none") {
          EXPECT_EQ(setting.defaultValue, 0);
        } else {
          EXPECT_EQ(text, std::to_string(setting.defaultValue));
        }
        break;
      case zu::SettingType::kWord:
        EXPECT_EQ(text, setting.defaultValue != 0 ? "true" : "false");
        break;
      case zu::SettingType::kString:
        EXPECT_TRUE(text == "none" || text == "see below");
        break;
    }
  }
}
