#include <tavo_utils/url.h>

#include <gtest/gtest.h>

namespace tavo::utils {
namespace {

Url url(const char* text) { return Url(QString::fromUtf8(text)); }

TEST(Url, HoldsItsParts)
{
    const Url server = url("LDAP://directory.example.com:3389/");
    EXPECT_TRUE(server.isValid());
    EXPECT_FALSE(server.isEmpty());
    EXPECT_EQ(server.scheme(), QStringLiteral("ldap"));
    EXPECT_EQ(server.host(), QStringLiteral("directory.example.com"));
    EXPECT_EQ(server.port(), 3389);
    EXPECT_TRUE(server.errorString().isEmpty());
}

TEST(Url, SaysWhichPortToUseWhenNoneIsNamed)
{
    EXPECT_EQ(url("ldap://host").port(), -1);
    EXPECT_EQ(url("ldap://host").port(389), 389);
    EXPECT_EQ(url("ldap://host:636").port(389), 636);
}

TEST(Url, IsEmptyWhenDefaultConstructed)
{
    const Url none;
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.toStdString(), "");
    EXPECT_EQ(none, Url(QString()));
}

TEST(Url, KeepsItsTextAsItStands)
{
    EXPECT_EQ(url("ldap://127.0.0.1:389").toStdString(), "ldap://127.0.0.1:389");
    EXPECT_EQ(url("ldaps://[::1]:636/").toStdString(), "ldaps://[::1]:636/");
    EXPECT_EQ(url("ldaps://[::1]:636/").host(), QStringLiteral("::1"));
}

TEST(Url, IsFullyEncodedByDefault)
{
    EXPECT_EQ(url("ldap://b\u00FCcher.example/ou=K\u00F6ln").toStdString(),
        "ldap://xn--bcher-kva.example/ou=K%C3%B6ln");
    EXPECT_EQ(url("ldap://user:pass%20word@host").toStdString(), "ldap://user:pass%20word@host");
}

TEST(Url, IsFormattedAsAsked)
{
    const Url server = url("ldap://user:secret@example.com/a%20b");
    EXPECT_EQ(server.toStdString(QUrl::RemovePassword), "ldap://user@example.com/a b");
    EXPECT_EQ(server.toString(QUrl::RemoveUserInfo | QUrl::RemovePath), QStringLiteral("ldap://example.com"));
}

TEST(Url, RejectsTextThatIsNoUrl)
{
    for (const char* const text : {"ldap://host:port", "ldap://host:99999", "ldap://ho st", "ldap://[::1",
             "ldap://host/%zz", "://host"}) {
        const Url bad = url(text);
        EXPECT_FALSE(bad.isValid()) << text;
        EXPECT_FALSE(bad.errorString().isEmpty()) << text;
        EXPECT_EQ(bad.toStdString(), text);
    }
}

TEST(Url, HidesWhatMayBeAPasswordAlsoWhenItIsNoUrl)
{
    EXPECT_EQ(url("ldap://admin:secret@ho st").toString(QUrl::RemovePassword), QStringLiteral("ho st"));
    EXPECT_EQ(url("ldap://ho st").toString(QUrl::RemovePassword), QStringLiteral("ldap://ho st"));
}

TEST(Url, GivesNeitherNameNorPasswordToLogsAndErrors)
{
    EXPECT_EQ(url("ldap://joe:secret@host:1/dc=x").withoutUserInfo(), url("ldap://host:1/dc=x"));
    EXPECT_EQ(url("ldap://joe@host").withoutUserInfo().toStdString(), "ldap://host");
    EXPECT_EQ(url("ldap://host").withoutUserInfo(), url("ldap://host"));
    for (const char* const text : {"ldap://joe:secret@ho st", "ldap://joe:secret@a ldap://b",
             "ldap://joe:sec ret@host", "ldap://joe%3asecret%40ho st", "ldap://joe:secret@[::1",
             "ldap://joe:secret@host:99999", "ldap://joe:sec/ret@host"}) {
        for (const Url& given : {url(text), Url(QUrl(QString::fromUtf8(text)))}) {
            ASSERT_FALSE(given.toStdString().empty()) << text;
            for (const QString& shown : {given.withoutUserInfo().toString(), given.errorString()}) {
                EXPECT_FALSE(shown.contains(QLatin1String("joe"))) << shown.toStdString();
                EXPECT_FALSE(shown.contains(QLatin1String("sec"))) << shown.toStdString();
                EXPECT_FALSE(shown.contains(QLatin1String("ret@"))) << shown.toStdString();
            }
        }
    }
}

TEST(Url, HidesUserInfoThatQtTakesForAnotherPart)
{
    for (const char* const text : {"URL:ldap://joe:secret@host", "ldap:/joe:secret@host",
             "ldap:joe:secret@host", "ldap:///joe:secret@host", "joe:secret@host", "ldap://joe:#secret@host",
             "ldap://joe:1?secret@host", "ldap://dc1/,ldap://joe:secret@dc2", "ldap:joe:secret%40host",
             "ldap://joe:secret%2540host", "ldap://joe:secret\uff20host", "ldap://joe:secret\ufe6bhost"}) {
        const QString shown = Url(QString::fromUtf8(text)).withoutUserInfo().toString();
        EXPECT_FALSE(shown.contains(QStringLiteral("secret")))
            << text << " is shown as " << shown.toStdString();
    }
}

TEST(Url, KeepsTheTextOfAQtUrlThatIsInvalid)
{
    for (const char* const text : {"ldap://host:port", "ldap://host:99999", "ldap://ho st", "ldap://[::1",
             "://host", "ldap://admin:sec\"; ret@ho st/a\";b?c\";d#e\";f"}) {
        const QUrl qt(QString::fromUtf8(text));
        ASSERT_FALSE(qt.isValid()) << text;
        EXPECT_EQ(Url(qt).toStdString(), text);
        EXPECT_EQ(Url(QUrl(QString::fromUtf8(text), QUrl::StrictMode)), url(text)) << text;
    }
    const Url secret = QUrl(QStringLiteral("ldap://admin:secret@ho st"));
    EXPECT_EQ(secret.toString(QUrl::RemovePassword), QStringLiteral("ho st"));
    EXPECT_EQ(Url(QUrl()).toStdString(), "");
}

TEST(Url, IsNoUrlWhenAQtUrlWasSpoiledPartByPart)
{
    QUrl port(QStringLiteral("ldap://admin:secret@host"));
    port.setPort(99999);
    QUrl host(QStringLiteral("ldap://admin:secret@host"));
    host.setHost(QStringLiteral("ho st"));
    QUrl path(QStringLiteral("ldap://admin:secret@host"));
    path.setPath(QStringLiteral("ldap:ok"));
    QUrl password(QStringLiteral("ldap://host"));
    password.setPassword(QStringLiteral("secret word"), QUrl::StrictMode);
    for (const QUrl& qt : {port, host, path, password}) {
        ASSERT_FALSE(qt.isValid());
        const std::string text = Url(qt).toStdString();
        EXPECT_NE(text, "") << "would mean the default";
        EXPECT_FALSE(url(text.c_str()).isValid()) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST(Url, WrapsAQtUrl)
{
    const QUrl qt(QStringLiteral("ldap://host:1"));
    const Url wrapped = qt;
    EXPECT_EQ(wrapped.toQUrl(), qt);
    EXPECT_EQ(wrapped, url("ldap://host:1"));
    EXPECT_NE(wrapped, url("ldap://host:2"));
}

} // namespace
} // namespace tavo::utils
