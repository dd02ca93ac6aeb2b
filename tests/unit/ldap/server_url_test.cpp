#include <ldap/private/server_url.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavo::ldap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string refusal(const char* url) { return refusalOf(utils::Url(QString::fromUtf8(url))).toStdString(); }

TEST(ServerUrl, IsAnyThatLeadsToAServerOfTheDirectory)
{
    for (const char* const url : {"ldap://host", "LDAP://host:389", "ldaps://host/", "ldaps://[::1]:636",
             "ldapi://", "ldapi:///", "ldapi://%2Frun%2Fldapi", "ldapi://%2Frun%2Fa%40b",
             "ldap://host/dc=x?uid?sub?(mail=a@b)", "ldaps://a ldaps://b:636", "ldapi:// ldap://a",
             "ldap://a,ldap://b", " ldap://a", "<ldap://host>", "URL:ldap://host", "ldap://host:port"}) {
        EXPECT_EQ(refusal(url), "") << url;
    }
}

TEST(ServerUrl, IsRefusedWhenItIsEmpty)
{
    for (const char* const url : {"", " ", ",", " , "}) {
        EXPECT_EQ(refusal(url), "the URL is empty") << url;
    }
}

TEST(ServerUrl, IsRefusedWithAnotherScheme)
{
    for (const char* const url : {"http://host", "cldap://host", "pldap://host", "ldap:/host", "host",
             "host:389", "://host", "ldap://a host", "ldap://a,http://b"}) {
        EXPECT_THAT(refusal(url), HasSubstr("doesn't begin with ldap://")) << url;
    }
}

TEST(ServerUrl, IsRefusedWithoutAHost)
{
    for (const char* const url :
        {"ldap://", "ldap:///", "ldaps://:636", "ldap://?dc=x", "<ldap://>", "ldap://a ldap:///"}) {
        EXPECT_EQ(refusal(url), "the URL names no host") << url;
    }
}

TEST(ServerUrl, IsRefusedWithExtensionsSuchAsStartTls)
{
    for (const char* const url : {"ldap://host/???"
                                  "?!StartTLS",
             "ldap://host????StartTLS", "ldap://a ldap://host/dc=x?uid?sub?(a=b)?X-StartTLS",
             "ldap://host/???"
             "?!1.3.6.1.4.1.1466.20037"}) {
        EXPECT_THAT(refusal(url), HasSubstr("has extensions")) << url;
    }
    EXPECT_EQ(refusal("ldap://host/dc=x?uid?sub?(a=b)?"), "");
}

TEST(ServerUrl, IsRefusedAsAListThatIsSecureInPart)
{
    for (const char* const url : {"ldaps://a ldap://b", "ldap://a,LDAPS://b", "ldaps://a ldapi://%2Frun"}) {
        EXPECT_EQ(refusal(url), "the list mixes ldaps:// with other URLs") << url;
    }
    for (const char* const url : {" ldaps://a", ",ldaps://a ldaps://b", "<ldaps://a>"}) {
        EXPECT_EQ(refusal(url), "the text doesn't begin with ldaps://") << url;
    }
}

TEST(ServerUrl, IsRefusedWithANameOrPasswordOfWhichNothingIsRepeated)
{
    for (const char* const url : {"ldap://joe:secret@host", "ldaps://joe@host", "ldapi://joe:secret@%2Frun",
             "ldap://a ldap://joe:secret@b", "ldap://joe:se cret@host", "ldap://joe:secret@",
             "ldap://@host"}) {
        EXPECT_NE(refusal(url), "") << url;
        EXPECT_THAT(refusal(url), Not(HasSubstr("joe"))) << url;
        EXPECT_THAT(refusal(url), Not(HasSubstr("cret"))) << url;
    }
    EXPECT_THAT(refusal("ldap://joe:secret@host"), HasSubstr("holds a name or password"));
}

TEST(ServerUrl, IsRefusedWhenTheClientLibrarySeesNoHostInIt)
{
    for (const char* const url :
        {"ldap://[]", "ldaps://[]:636", "ldap://%00", "ldap://%00:389", "ldap://a ldap://[]"}) {
        EXPECT_EQ(refusal(url), "the URL names no host") << url;
    }
    EXPECT_NE(
        refusalOf(utils::Url(QStringLiteral("ldap://") + QChar(0) + QStringLiteral("host"))), QString());
}

TEST(ServerUrl, IsRefusedWithUserInfoHoweverItIsWritten)
{
    for (const char* const url : {"ldap://joe%3Asecret%40host", "ldap://joe%40host", "ldap://joe#1@host",
             "ldap://joe:#secret@host", "ldap://jo>e@host", "ldaps://a ldapi://joe%3Asecret@%2Frun"}) {
        EXPECT_THAT(refusal(url), HasSubstr("holds a name or password")) << url;
    }
}

} // namespace
} // namespace tavo::ldap
