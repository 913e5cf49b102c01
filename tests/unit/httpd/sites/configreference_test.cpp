// The configuration reference names every key a site file may hold (the
// table the site-file reader parses with), every qel.conf key some program
// reads, the items of an ssl list and the proxy options: one added to a
// reader and not to the reference fails here.
#include "common/MainConfigKeys.h"
#include "httpd/proxy/ReproxyFuncs.h"
#include "httpd/sites/HttpdSiteConfig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadReference()
{
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/docs/configuration.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key as the reference writes it: in backquotes.
std::string Quoted(std::string_view key)
{
    std::string quoted(1, '`');
    quoted.append(key);
    quoted.push_back('`');
    return quoted;
}

}  // namespace

TEST(ConfigurationReference, NamesEverySiteFileKey)
{
    const std::string reference = ReadReference();
    ASSERT_FALSE(reference.empty()) << "docs/configuration.md is missing";
    const auto keys = QelHttpd::Httpd::HttpdSiteConfig::KnownKeys();
    ASSERT_GT(keys.size(), 40u);
    for (const std::string_view key : keys)
        EXPECT_NE(reference.find(Quoted(key)), std::string::npos)
            << "site-file key '" << key << "' is not in docs/configuration.md";
}

TEST(ConfigurationReference, NamesTheMainConfigurationKeys)
{
    const std::string reference = ReadReference();
    for (const char* key : {"SiteConfigDir", "sitelogdir", "LimitConnPerIp", "MaxConnPerIp"})
        EXPECT_NE(reference.find(Quoted(key)), std::string::npos) << key;
    // Every key some program reads, which the server does not warn about.
    for (const std::string_view key : QelCommon::MainConfigKeys::Known())
        EXPECT_NE(reference.find(Quoted(key)), std::string::npos) << "qel.conf key '" << key << "' is not in docs/configuration.md";
}

TEST(ConfigurationReference, NamesTheSslItemsAndProxyOptions)
{
    const std::string reference = ReadReference();
    for (const std::string_view item : QelHttpd::Httpd::HttpdSiteConfig::SslItemNames())
        EXPECT_NE(reference.find(std::string(item) + "="), std::string::npos) << "ssl item '" << item << "'";
    for (const std::string_view option : QelHttpd::ReproxyFuncs::OptionNames())
        EXPECT_NE(reference.find(Quoted(option)), std::string::npos) << "proxy option '" << option << "'";
}
