#include <tavo_utils/formatter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <list>

namespace tavo::utils {
namespace {

template <class... Args>
std::string formatted(QStringView pattern, const Args&... args)
{
    return format(pattern, args...).toStdString();
}

template <class T>
concept Formattable = requires(const T& value)
{
    toText(value);
};
static_assert(!Formattable<char> && !Formattable<char16_t> && !Formattable<wchar_t>);
static_assert(!Formattable<void*> && !Formattable<std::vector<int>>);

TEST(Formatter, PutsArgumentsInTheirPlaces)
{
    EXPECT_EQ(formatted(u"%2 before %1", 1, 2), "2 before 1");
    EXPECT_EQ(
        Formatter(u"Found %1 on page %2").arg(7).arg("3").toString(), QStringLiteral("Found 7 on page 3"));
    Formatter kept(u"%1%2");
    kept.arg("a").arg("b");
    EXPECT_EQ(kept.toString(), QStringLiteral("ab"));
}

TEST(Formatter, NeverReadsAnArgumentAsATemplate)
{
    EXPECT_EQ(formatted(u"[%1] [%2]", "%2", "%1"), "[%2] [%1]");
    EXPECT_EQ(formatted(u"%1%2", "%", "1"), "%1");
}

TEST(Formatter, RepeatsAPlaceholder) { EXPECT_EQ(formatted(u"%1 and %1", "x"), "x and x"); }

TEST(Formatter, LeavesAPlaceholderWithoutArgument)
{
    EXPECT_EQ(formatted(u"%1 %2", "x"), "x %2");
    EXPECT_EQ(formatted(u"%1"), "%1");
}

TEST(Formatter, LeavesWhatIsNoPlaceholder)
{
    EXPECT_EQ(formatted(u"100% %% %a %0 %01 %", "x"), "100% %% %a %0 %01 %");
    EXPECT_EQ(formatted(u"", "x"), "");
    EXPECT_EQ(formatted(u"%%1", "x"), "%x");
    EXPECT_EQ(formatted(u"%\u0661", "x"), "%\u0661"); // a digit, but not one of ours
}

TEST(Formatter, IgnoresArgumentsWithoutPlaceholder) { EXPECT_EQ(formatted(u"none", 1, 2), "none"); }

TEST(Formatter, TakesUpToTwoDigits)
{
    EXPECT_EQ(formatted(u"%10 %1 %11%12", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), "10 1 11%12");
    EXPECT_EQ(formatted(u"%100", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "100");
}

TEST(Formatter, TakesTextOfEveryKind)
{
    const QString text = QStringLiteral("ä😀");
    EXPECT_EQ(formatted(u"%1 %2 %3 %4 %5 %6", text, QStringView(text), QByteArray("ä"), std::string("ö"),
                  std::string_view("ü"), "ß"),
        "ä😀 ä😀 ä ö ü ß");
    EXPECT_EQ(formatted(u"[%1]", static_cast<const char*>(nullptr)), "[]");
    EXPECT_EQ(formatted(u"[%1]", QByteArray("\xff")), "[\uFFFD]");
    EXPECT_EQ(format(u"%1", std::string("a\0b", 3)).size(), 3);
}

TEST(Formatter, TakesNumbersOfEveryKind)
{
    EXPECT_EQ(formatted(u"%1 %2", true, false), "true false");
    EXPECT_EQ(formatted(u"%1", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(formatted(u"%1", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(formatted(u"%1 %2 %3", std::int8_t{-1}, std::uint8_t{255}, short{-3}), "-1 255 -3");
    EXPECT_EQ(formatted(u"%1 %2", 1.5, 0.25F), "1.5 0.25");
}

TEST(Formatter, HidesThePasswordOfAUrl)
{
    const Url url(QStringLiteral("ldap://user:secret@host:389/"));
    EXPECT_EQ(formatted(u"for %1", url), "for ldap://host:389/");
}

TEST(ContainerString, GivesTheEmptyTextForNoElements)
{
    EXPECT_EQ(containerString(std::vector<int>{}, u", ", u"{ ", u" }", u"none"), QStringLiteral("none"));
}

TEST(ContainerString, JoinsTheElementsBetweenPrefixAndSuffix)
{
    EXPECT_EQ(containerString(std::vector{1}, u", ", u"{ ", u" }", u"none"), QStringLiteral("{ 1 }"));
    EXPECT_EQ(containerString(std::list<std::string>{"a", "", "c"}, u", ", u"{ ", u" }", u"none"),
        QStringLiteral("{ a, , c }"));
}

TEST(ContainerString, ConvertsElementsAsTold)
{
    const auto squared = [](int number) { return number * number; };
    EXPECT_EQ(containerString(std::vector{2, 3}, u"+", u"", u"", u"0", squared), QStringLiteral("4+9"));
}

} // namespace
} // namespace tavo::utils
