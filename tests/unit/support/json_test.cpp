#include <tavo_reflect/json.h>

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstdint>
#include <limits>

namespace tavo::reflect {

struct Part
{
    QString zeta;
    std::optional<int> alpha;
};
template <>
struct Fields<Part>
{
    static constexpr auto value = std::make_tuple(field("zeta", &Part::zeta), field("alpha", &Part::alpha));
};

struct Whole
{
    QString text;
    QByteArray bytes;
    std::string standard;
    bool flag = false;
    int number = 0;
    std::int64_t low = 0;
    std::uint64_t high = 0;
    std::chrono::seconds patience{0};
    std::chrono::milliseconds delay{0};
    std::optional<QString> nickname;
    std::vector<int> numbers;
    Part part;
    std::vector<Part> parts;
    utils::Url url;
};
template <>
struct Fields<Whole>
{
    static constexpr auto value = std::make_tuple(field("text", &Whole::text), field("bytes", &Whole::bytes),
        field("standard", &Whole::standard), field("flag", &Whole::flag), field("number", &Whole::number),
        field("low", &Whole::low), field("high", &Whole::high), field("patience", &Whole::patience),
        field("delay", &Whole::delay), field("nickname", &Whole::nickname), field("numbers", &Whole::numbers),
        field("part", &Whole::part), field("parts", &Whole::parts), field("url", &Whole::url));
};

struct Text
{
    QString t;
};
template <>
struct Fields<Text>
{
    static constexpr auto value = std::make_tuple(field("t", &Text::t));
};

static_assert(Reflected<Text> && !Reflected<int> && !Reflected<QString>);

namespace {

std::string textAsJson(const QString& text) { return json::serialize(Text{text}); }

TEST(Json, WritesEveryKindOfMemberInDeclarationOrder)
{
    const Whole whole{QStringLiteral("ä"), QByteArray("b"), "c", true, -5,
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
        std::chrono::seconds(60), std::chrono::milliseconds(-7), QStringLiteral("nick"), {1, 2},
        {QStringLiteral("z"), 1}, {{QStringLiteral("y"), {}}, {}},
        utils::Url(QStringLiteral("ldap://user:secret@host:389/a%20b"))};
    EXPECT_EQ(json::serialize(whole),
        R"({"text":"ä","bytes":"b","standard":"c","flag":true,"number":-5,"low":-9223372036854775808,)"
        R"("high":18446744073709551615,"patience":60,"delay":-7,"nickname":"nick","numbers":[1,2],)"
        R"("part":{"zeta":"z","alpha":1},"parts":[{"zeta":"y"},{"zeta":""}],)"
        R"("url":"ldap://user:secret@host:389/a%20b"})");
}

TEST(Json, LeavesAbsentOptionalsOutButKeepsEmptyOnes)
{
    EXPECT_EQ(json::serialize(Part{}), R"({"zeta":""})");
    Whole whole;
    whole.nickname = QString();
    const std::string text = json::serialize(whole);
    EXPECT_NE(text.find(R"("nickname":"")"), std::string::npos);
    whole.nickname.reset();
    EXPECT_EQ(json::serialize(whole).find("nickname"), std::string::npos);
}

TEST(Json, WritesAbsentContentAsEmpty)
{
    EXPECT_EQ(json::serialize(Whole{}),
        R"({"text":"","bytes":"","standard":"","flag":false,"number":0,"low":0,"high":0,"patience":0,"delay":0,)"
        R"("numbers":[],"part":{"zeta":""},"parts":[],"url":""})");
}

TEST(Json, EscapesWhatItMustAndNothingElse)
{
    EXPECT_EQ(textAsJson(QStringLiteral("\"\\/\b\f\n\r\t")), R"({"t":"\"\\/\b\f\n\r\t"})");
    EXPECT_EQ(textAsJson(QString(QChar(u'\0')) + QChar(u'\x1f')), R"({"t":"\u0000\u001F"})");
    EXPECT_EQ(textAsJson(QStringLiteral("\x7f€😀")), "{\"t\":\"\x7f€😀\"}");
}

TEST(Json, ReplacesLoneSurrogates)
{
    const QChar high(u'\xD83D');
    const QChar low(u'\xDE00');
    EXPECT_EQ(textAsJson(QString(high)), "{\"t\":\"\uFFFD\"}");
    EXPECT_EQ(textAsJson(QString(low) + u'a' + high), "{\"t\":\"\uFFFDa\uFFFD\"}");
    EXPECT_EQ(textAsJson(QString(high) + high + low), "{\"t\":\"\uFFFD😀\"}");
    EXPECT_EQ(textAsJson(QString(high) + low), "{\"t\":\"😀\"}");
}

TEST(Json, KeepsAByteOrderMarkInFrontOfALoneSurrogate)
{
    const QChar mark(QChar::ByteOrderMark);
    EXPECT_EQ(textAsJson(QString(mark) + u'a'), "{\"t\":\"\uFEFFa\"}");
    EXPECT_EQ(textAsJson(QString(mark) + u'a' + QChar(u'\xD83D')), "{\"t\":\"\uFEFFa\uFFFD\"}");
}

TEST(Json, ReplacesInvalidUtf8)
{
    Whole whole;
    whole.bytes = QByteArray("a\xff\xc3");
    whole.standard = std::string("\xc0\x80\0b", 4);
    const std::string text = json::serialize(whole);
    EXPECT_NE(text.find("\"bytes\":\"a\uFFFD\uFFFD\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"standard\":\"\uFFFD\uFFFD\\u0000b\""), std::string::npos) << text;
}

TEST(Json, RoundTripsEveryCodeUnit)
{
    for (char32_t code = 0; code <= 0xFFFF; ++code) {
        const QChar unit(static_cast<char16_t>(code));
        const QString text = QStringLiteral("<") + unit + QStringLiteral(">");
        const QString expected = unit.isSurrogate() ? QStringLiteral("<\uFFFD>") : text;
        const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(textAsJson(text)));
        ASSERT_EQ(document.object().value(QStringLiteral("t")).toString(), expected)
            << static_cast<unsigned>(code);
    }
}

} // namespace
} // namespace tavo::reflect
