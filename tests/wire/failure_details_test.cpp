#include "scripted_session_test.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include <ldap/error.h>
#include <ldap/manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldap.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavo::test {

namespace {

using ldap::BaseError;
using ldap::ConnectFailure;
using ldap::InvalidCredentialsError;
using ldap::Session;

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

const auto kLockedOut = "80090308: LdapErr: DSID-0C0903A9, data 775, v1db1";

/// The error that a call throws.
template <class Error, class Call>
Error thrownBy(Call&& call)
{
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    throw std::runtime_error("nothing was thrown");
}

class FailureDetails : public ScriptedSessionTest
{
protected:
    template <class Error = BaseError>
    Error refusedBind(const std::string& password = "secret")
    {
        return thrownBy<Error>([&] { session.bind("cn=joe"_s, QString::fromStdString(password)); });
    }
};

TEST_F(FailureDetails, HoldTheServersWordsForRefusedCredentials)
{
    const LogCapture log;
    server.expectBind().answer(result(LDAP_INVALID_CREDENTIALS).diagnostic(kLockedOut).matched("dc=x"));

    const auto error = refusedBind<InvalidCredentialsError>();

    EXPECT_EQ(error.serverMessage.toStdString(), kLockedOut);
    EXPECT_EQ(error.matchedDn, "dc=x"_s);
    EXPECT_EQ(error.connectFailure.kind, ConnectFailure::Kind::none);
    EXPECT_EQ(error.message(), "Invalid credentials for user cn=joe"_s);
    EXPECT_THAT(log.texts(log::Level::debug), Contains(HasSubstr(kLockedOut)));
}

TEST_F(FailureDetails, HoldTheServersWordsForAnyOtherRefusal)
{
    server.expectBind().answer(result(LDAP_STRONG_AUTH_REQUIRED).diagnostic("use TLS"));
    const BaseError bindError = refusedBind();
    EXPECT_EQ(bindError.serverMessage, "use TLS"_s);
    EXPECT_EQ(bindError.message(), "bind: Strong(er) authentication required"_s);

    server.expectWhoAmI().answer(result(LDAP_UNWILLING_TO_PERFORM).diagnostic("not here"));
    EXPECT_EQ(thrownBy<BaseError>([&] { session.whoAmI(); }).serverMessage, "not here"_s);

    server.expectSearch().answer(done(LDAP_NO_SUCH_OBJECT).matched("dc=x").diagnostic("no such ou"));
    const auto searchError = thrownBy<BaseError>([&] { session.simpleSearch(below("ou=a,dc=x")); });
    EXPECT_EQ(searchError.serverMessage, "no such ou"_s);
    EXPECT_EQ(searchError.matchedDn, "dc=x"_s);

    server.expectStartTls().answer(result(LDAP_UNAVAILABLE).diagnostic("no certificate"));
    EXPECT_EQ(thrownBy<BaseError>([&] { session.startTls(); }).serverMessage, "no certificate"_s);
}

TEST_F(FailureDetails, AreNotThoseOfAnEarlierFailure)
{
    server.expectBind().answer(result(LDAP_BUSY).diagnostic("earlier").matched("dc=earlier"));
    EXPECT_EQ(refusedBind().serverMessage, "earlier"_s);

    server.expectBind().answer(closeConnection());
    const BaseError error = refusedBind();

    EXPECT_EQ(error.ldapCode, LDAP_SERVER_DOWN);
    EXPECT_EQ(error.serverMessage, QString());
    EXPECT_EQ(error.matchedDn, QString());
    EXPECT_EQ(error.connectFailure.detail, QString());
}

TEST_F(FailureDetails, WithholdATextThatRepeatsThePassword)
{
    const std::string canary = "c4nary-p\u00E4ssword";
    for (const std::int64_t code : {LDAP_INVALID_CREDENTIALS, LDAP_BUSY}) {
        const LogCapture log;
        server.expectBind().answer(
            result(code).diagnostic("you said " + canary + "!").matched("cn=" + canary));

        const BaseError error = refusedBind(canary);

        EXPECT_THAT(utf8(error.serverMessage), HasSubstr("withheld"));
        for (const QString& shown : {error.serverMessage, error.matchedDn, error.message()})
            EXPECT_THAT(utf8(shown), Not(HasSubstr(canary)));
        for (const auto level :
            {log::Level::warning, log::Level::info, log::Level::debug, log::Level::verbose})
            EXPECT_THAT(log.texts(level), Each(Not(HasSubstr(canary))));
    }
}

TEST_F(FailureDetails, AreEmptyForAServerThatSaysNothing)
{
    server.expectBind().answer(result(LDAP_BUSY));

    const BaseError error = refusedBind("");

    EXPECT_EQ(error.serverMessage, QString());
    EXPECT_EQ(error.connectFailure.kind, ConnectFailure::Kind::none);
}

TEST_F(FailureDetails, NeverTakeAServersWordsForThoseOfTls)
{
    server.expectBind().answer(result(-1).diagnostic("your certificate is good"));
    EXPECT_EQ(refusedBind().connectFailure.kind, ConnectFailure::Kind::none);

    server.expectBind().answer(rawOperation(Answer::bindResponse,
        berNumber(0, 0x0a) + tlv(0x04, "") + tlv(0x04, "your certificate is good") + tlv(0xa3, "junk")));
    EXPECT_EQ(refusedBind().connectFailure.kind, ConnectFailure::Kind::none);
}

TEST_F(FailureDetails, NameNoUserOfAnotherUrlOfTheList)
{
    ScriptedServer noTls;
    noTls.greet(raw("no TLS here\r\n\r\n"));
    const LogCapture log;
    const auto url = noTls.url("ldaps") + " ldapi://joe%3Asecret%40nowhere";

    const auto error = thrownBy<BaseError>(
        [&] { Session(utils::Url(QString::fromStdString(url)), false, true).bind("cn=joe"_s, "other"_s); });

    EXPECT_THAT(utf8(error.connectFailure.address), Not(HasSubstr("secret")));
    EXPECT_THAT(log.texts(log::Level::debug), Each(Not(HasSubstr("secret"))));
    noTls.takeProblems();
}

TEST_F(FailureDetails, NameTheUrlWhoseStartTlsFailed)
{
    server.expectExtended(kStartTlsOid).answer(success(), awaitRawInput(), raw("no TLS here\r\n\r\n"));

    const auto error = thrownBy<BaseError>([&] { Session(urlOf(server), true, true); });

    EXPECT_EQ(error.connectFailure.kind, ConnectFailure::Kind::tls);
    EXPECT_EQ(utf8(error.connectFailure.address), server.url());
}

TEST_F(FailureDetails, WithholdWhatPrecedesANulInThePassword)
{
    server.expectBind().answer(result(LDAP_INVALID_CREDENTIALS).diagnostic("you said secret!"));

    const auto error = refusedBind(std::string("secret\0x", 8));

    EXPECT_THAT(utf8(error.serverMessage), Not(HasSubstr("secret")));
}

TEST_F(FailureDetails, GiveNoReasonOfAnEarlierCallForAUrlThatIsRefused)
{
    errno = EPIPE;
    const auto error =
        thrownBy<BaseError>([] { Session(utils::Url(QStringLiteral("ldap://joe:se/cret")), false, false); });

    EXPECT_EQ(error.systemError, 0);
}

TEST_F(FailureDetails, OfAListNeverSendInTheClearWhatStartTlsProtects)
{
    std::string gone;
    {
        const ScriptedServer closed;
        gone = closed.url("ldaps");
    }
    const auto url = gone + " " + server.url();
    try {
        Session listed(utils::Url(QString::fromStdString(url)), /*startTls*/ true, false);
        listed.bind("cn=joe"_s, "secret"_s);
    } catch (const BaseError&) {
        // A refusal is as good.
    }
    server.takeProblems();
    for (const Request& request : server.requests())
        EXPECT_FALSE(request.is<BindRequest>()) << "a password was sent in the clear";
}

class FailedUpgrade : public ScriptedSessionTest
{};

TEST_F(FailedUpgrade, LetsNothingGoOutInTheClearWhenTheServerRefuses)
{
    server.expectStartTls().answer(result(LDAP_UNAVAILABLE));
    EXPECT_THROW(session.startTls(), BaseError);

    EXPECT_THROW(session.bind("cn=joe"_s, "secret"_s), BaseError);

    for (const Request& request : server.requests())
        EXPECT_FALSE(request.is<BindRequest>());
}

TEST_F(FailedUpgrade, EndsTheConnectionWhenTheHandshakeFails)
{
    server.expectStartTls().answer(success(), awaitRawInput(), raw("no TLS here\r\n"));
    EXPECT_THROW(session.startTls(), BaseError);

    server.waitForClose(0);

    EXPECT_THROW(session.bind("cn=joe"_s, "secret"_s), BaseError);
}

TEST_F(FailedUpgrade, LeavesASessionThatHasNoConnectionWithoutAServer)
{
    server.expectStartTls().answer(result(LDAP_UNAVAILABLE));
    EXPECT_THROW(session.startTls(), BaseError);
    server.waitForClose(0);

    EXPECT_THROW(session.whoAmI(), BaseError);
    EXPECT_THROW(session.simpleSearch(below("dc=x")), BaseError);

    EXPECT_EQ(server.connections(), 1U);
}

TEST(RefusedUrl, SaysWhyWithoutRepeatingIt)
{
    const LogCapture log;
    const auto error =
        thrownBy<BaseError>([] { Session(utils::Url("ldap://joe:secret@127.0.0.1"_s), false, false); });

    EXPECT_EQ(error.ldapCode, LDAP_PARAM_ERROR);
    EXPECT_EQ(error.context, "init"_s);
    EXPECT_EQ(error.systemError, 0);
    EXPECT_EQ(error.connectFailure.kind, ConnectFailure::Kind::invalidUrl);
    EXPECT_THAT(utf8(error.connectFailure.detail), HasSubstr("holds a name or password"));
    EXPECT_THAT(log.texts(log::Level::debug), Contains(HasSubstr(utf8(error.connectFailure.detail))));
    for (const auto level : {log::Level::debug, log::Level::verbose})
        EXPECT_THAT(log.texts(level), Each(Not(HasSubstr("secret"))));
}

TEST(RefusedUrl, IsMaskedInTheSettingsThatAreLogged)
{
    for (const char* const url : {"ldap://joe:secret@127.0.0.1", "ldap://joe:secret@ho st"}) {
        const LogCapture log;
        ldap::Settings settings;
        settings.uri = utils::Url(QString::fromUtf8(url));

        EXPECT_THROW(ldap::createManagerOrThrow(settings), BaseError);

        EXPECT_THAT(log.texts(log::Level::verbose), Contains(HasSubstr("Init LDAP session with settings")));
        for (const auto level : {log::Level::debug, log::Level::verbose}) {
            EXPECT_THAT(log.texts(level), Each(Not(HasSubstr("secret"))));
            EXPECT_THAT(log.texts(level), Each(Not(HasSubstr("joe"))));
        }
    }
}

} // namespace

} // namespace tavo::test
