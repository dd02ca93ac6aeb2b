// The command-line tool and the example, run as programs against a real server.
#include "directory_test.h"
#include "support/child_process.h"
#include "support/temporary_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tavo::ldap {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome
{
    int exitCode;
    std::string data;
    std::string notes;
};

class ToolTest : public ::testing::Test
{
protected:
    ToolTest()
        : m_slapd({.ldif = test::people(25) +
                           "dn: cn=staff,dc=example,dc=test\nobjectClass: groupOfNames\ncn: staff\n"
                           "member: uid=u1,ou=people,dc=example,dc=test\n"})
    {
        std::ofstream(m_directory.path() / "password") << m_slapd.rootPassword() << '\n';
    }

    Outcome run(const std::string& program, const std::string& arguments)
    {
        const auto in = [&](const char* name) { return (m_directory.path() / name).string(); };
        test::Command command;
        command.words = {"sh", "-c", program + " " + arguments + " >" + in("data") + " 2>" + in("notes")};
        command.environment["TOOL_PASSWORD"] = m_slapd.rootPassword();
        const int exitCode = test::run(command);
        return {exitCode, contents(in("data")), contents(in("notes"))};
    }

    Outcome tool(const std::string& arguments) { return run(TAVO_TOOL, arguments); }

    std::string url() const { return " --url " + m_slapd.url() + " "; }

    std::string admin() const
    {
        return " --admin-dn " + m_slapd.rootDn() + " --password-file " +
               (m_directory.path() / "password").string();
    }

    static std::string contents(const std::string& path)
    {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    static auto lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

    test::Slapd m_slapd;
    test::TemporaryDirectory m_directory;
};

TEST_F(ToolTest, TestsTheConnectionAndNamesTheAuthorizationIdentity)
{
    const Outcome outcome = tool("test" + url() + admin());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.notes;
    EXPECT_EQ(outcome.data, "OK\n");
    EXPECT_THAT(outcome.notes, HasSubstr("dn:cn=admin,dc=example,dc=test"));
}

TEST_F(ToolTest, TakesThePasswordFromTheEnvironment)
{
    const std::string dn = " --admin-dn " + m_slapd.rootDn();
    EXPECT_EQ(tool("test" + url() + dn + " --password-env TOOL_PASSWORD").exitCode, 0);
    const Outcome unset = tool("test" + url() + dn + " --password-env NOT_SET_ANYWHERE");
    EXPECT_EQ(unset.exitCode, 2);
    EXPECT_THAT(unset.notes, HasSubstr("NOT_SET_ANYWHERE"));
}

TEST_F(ToolTest, SaysWhyAConnectionFails)
{
    std::ofstream(m_directory.path() / "password") << "wrong";
    const Outcome refused = tool("test" + url() + admin());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.data, IsEmpty());
    EXPECT_THAT(refused.notes, HasSubstr("Invalid credentials for user cn=admin,dc=example,dc=test"));
    EXPECT_THAT(refused.notes, Not(HasSubstr("wrong")));

    m_slapd.stop();
    const Outcome unreachable = tool("vendor" + url());
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_THAT(unreachable.notes, HasSubstr("Can't contact LDAP server"));
}

TEST_F(ToolTest, NamesTheVendor)
{
    EXPECT_THAT(tool("vendor" + url()).data, HasSubstr("OpenLDAP"));
    EXPECT_EQ(tool("vendor --format ndjson" + url()).data,
        R"({"vendor":"OpenLDAP or compatible","loginAttribute":"uid","groupObjectClass":"groupOfNames",)"
        R"("memberAttribute":"member","userFilter":""})"
        "\n");
}

TEST_F(ToolTest, ListsUsersAsOneObjectALine)
{
    const Outcome outcome = tool("users --format ndjson --page-size 10" + url() + admin());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.notes;
    EXPECT_EQ(lines(outcome.data), 25);
    EXPECT_THAT(outcome.data,
        StartsWith(R"({"dn":"uid=u0,ou=people,dc=example,dc=test","login":"u0","fullName":"u0",)"
                   R"("email":"u0@example.test"})"));
    EXPECT_THAT(outcome.notes, HasSubstr("Searching below 'dc=example,dc=test'"));
    EXPECT_THAT(outcome.notes, HasSubstr("25 users."));
}

TEST_F(ToolTest, ListsUsersInColumns)
{
    const Outcome outcome = tool("users --base ou=people,dc=example,dc=test --filter '(uid=u1*)'" + url());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.notes;
    EXPECT_EQ(lines(outcome.data), 1 + 11);
    EXPECT_THAT(
        outcome.data, StartsWith("LOGIN  NAME  E-MAIL            DN\n"
                                 "u1     u1    u1@example.test   uid=u1,ou=people,dc=example,dc=test\n"));
}

TEST_F(ToolTest, ListsGroupsWithTheCallersMapping)
{
    EXPECT_EQ(tool("groups --format ndjson" + url()).data,
        R"({"dn":"cn=staff,dc=example,dc=test","name":"staff",)"
        R"("members":["uid=u1,ou=people,dc=example,dc=test"]})"
        "\n");
    const Outcome other =
        tool("groups --group-object-class inetOrgPerson --member-attribute mail --format ndjson" + url());
    EXPECT_EQ(lines(other.data), 25);
    EXPECT_THAT(other.data, HasSubstr(R"("members":["u3@Example.TEST"])"));
    EXPECT_THAT(tool("users --login-attribute mail --filter uid=u3 --format ndjson" + url()).data,
        HasSubstr(R"("login":"u3@Example.TEST")"));
}

TEST_F(ToolTest, FailsWhenTheFetchFails)
{
    const Outcome outcome = tool("users --base ou=nowhere,dc=example,dc=test" + url());
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.notes, HasSubstr("No target object found."));
}

TEST_F(ToolTest, RepeatsNothingOfAUrlWithAPassword)
{
    for (const char* const arguments : {"test --url ldap://joe:secret@127.0.0.1",
             "users -vv --url ldaps://joe:secret@127.0.0.1", "test --url 'ldap://joe:secret@ho st'",
             "test --url ldap://joe%3asecret%40ho_st", "test ldap://joe:secret@127.0.0.1",
             "ldap://joe:secret@127.0.0.1", "test --url x joe:secret@h", "test --url ldap:joe:secret%40h"}) {
        const Outcome outcome = tool(arguments);
        EXPECT_EQ(outcome.exitCode, 2) << arguments;
        EXPECT_THAT(outcome.notes, Not(IsEmpty())) << arguments;
        for (const std::string& shown : {outcome.data, outcome.notes}) {
            EXPECT_THAT(shown, Not(HasSubstr("joe")));
            EXPECT_THAT(shown, Not(HasSubstr("secret")));
        }
    }
}

TEST_F(ToolTest, DistinguishesWrongUsageFromFailure)
{
    const std::vector<std::string> wrong{"", "test", "dance" + url(), "test --url http://127.0.0.1",
        "test --url 127.0.0.1", "users --page-size 0" + url(), "users --format xml" + url(),
        "test --admin-dn cn=admin" + url(), "test --admin-dn cn=a --password-file /does/not/exist" + url()};
    for (const std::string& arguments : wrong) {
        const Outcome outcome = tool(arguments);
        EXPECT_EQ(outcome.exitCode, 2) << arguments << '\n' << outcome.notes;
        EXPECT_THAT(outcome.data, IsEmpty()) << arguments;
        EXPECT_THAT(outcome.notes, Not(IsEmpty())) << arguments;
    }
    EXPECT_EQ(tool("--help").exitCode, 0);
    EXPECT_THAT(tool("users --help").data, HasSubstr("--login-attribute"));
}

TEST_F(ToolTest, FailsWhenItsOutputCannotBeWritten)
{
    const Outcome outcome = tool("users --format ndjson" + url() + ">/dev/full; echo $?");
    EXPECT_EQ(outcome.data, "1\n") << outcome.notes;
}

TEST_F(ToolTest, LogsToStandardErrorOnlyWhenAsked)
{
    EXPECT_THAT(tool("test" + url()).notes, Not(HasSubstr("Bound to")));
    EXPECT_THAT(tool("test -v" + url()).notes, HasSubstr("Bound to []"));
    const Outcome verbose = tool("users -vv" + url() + admin());
    EXPECT_THAT(verbose.notes, HasSubstr(R"("adminPassword":"******")"));
    EXPECT_THAT(verbose.notes, Not(HasSubstr(m_slapd.rootPassword() + "\"")));
}

TEST_F(ToolTest, HasAnExampleThatPrintsAllUsers)
{
    const Outcome outcome = run(TAVO_FETCH_USERS, m_slapd.url() + " dc=example,dc=test");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.notes;
    EXPECT_EQ(lines(outcome.data), 25);
    EXPECT_THAT(outcome.notes, ::testing::EndsWith("OK\n"));
    EXPECT_EQ(run(TAVO_FETCH_USERS, "").exitCode, 2);
    m_slapd.stop();
    EXPECT_EQ(run(TAVO_FETCH_USERS, m_slapd.url() + " dc=example,dc=test").exitCode, 1);
}

} // namespace
} // namespace tavo::ldap
