/*
 * Tests the JSON encoder and decoder, both driven by each type's static JsonFields table. Each
 * entry names a member, its key and an optional kOmitEmpty flag, and Embed splices a base's or
 * member's keys in at its position. Marshal (wrapped by MustMarshal) encodes, Decode builds a
 * fresh value, Unmarshal decodes into an existing one, and Parse only checks syntax. Most decode
 * checks re-encode the result and compare the text, so they also depend on the encoder's key order
 * and null rules.
 */
#include "utils/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace utils::json {
namespace {

// Name goes out under the key "name", while N has no key given and keeps its member name "N", as
// the expected texts show.
struct Inner {
  std::string Name;
  int N = 0;
  static Fields<Inner> JsonFields() { return {{"Name", &Inner::Name, "name"}, {"N", &Inner::N}}; }
};

struct Base {
  std::string Id;
  std::uint64_t Size = 0;
  static Fields<Base> JsonFields() { return {{"Id", &Base::Id, "id"}, {"Size", &Base::Size, "size"}}; }
};

// Covers every kind of field once; the base sits in the middle to show that
// its keys land at its place.
struct Sample : Base {
  // No key is given, so this is written as "Count"; being listed first, it comes before the base's
  // keys.
  int Count = 0;
  bool Flag = false;
  std::string Text;
  std::vector<std::string> List;
  std::vector<int> OmitList;
  std::map<std::string, std::string> Map;
  std::optional<Inner> Ref;
  std::shared_ptr<Inner> Shared;
  std::optional<int> OptInt;
  Json Any;
  std::int64_t Time = 0;
  std::vector<Inner> Items;

  // The order of this list is the order of keys in the output: Count, then Base's id and size
  // spliced in by Embed, then the rest.
  static Fields<Sample> JsonFields() {
    return {
        {"Count", &Sample::Count},
        Embed<Base>(),
        {"Flag", &Sample::Flag, "flag", kOmitEmpty},
        {"Text", &Sample::Text, "text", kOmitEmpty},
        {"List", &Sample::List, "list"},
        {"OmitList", &Sample::OmitList, "omit_list", kOmitEmpty},
        {"Map", &Sample::Map, "map", kOmitEmpty},
        {"Ref", &Sample::Ref, "ref"},
        {"Shared", &Sample::Shared, "shared", kOmitEmpty},
        {"OptInt", &Sample::OptInt, "opt_int", kOmitEmpty},
        {"Any", &Sample::Any, "any"},
        {"Time", &Sample::Time, "time"},
        {"Items", &Sample::Items, "items"},
    };
  }
};

// Encoding of a default Sample. The kOmitEmpty fields (flag, text, omit_list, map, shared,
// opt_int) drop out when empty, while list, ref and items, which lack the flag, appear as null; an
// empty vector is written as null rather than [].
constexpr const char* kEmptySample =
    R"({"Count":0,"id":"","size":0,"list":null,"ref":null,"any":null,"time":0,"items":null})";

// On failure this records the error text as a test failure but still returns "<error>", so the
// caller's comparison fails instead of reading a missing value.
std::string MustMarshal(const auto& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text.value_or("<error>");
}

TEST(JsonEncode, KeysOrderOmitEmptyAndNulls) {
  Sample full;
  full.Count = -3;
  full.Id = "a";
  full.Size = std::numeric_limits<std::uint64_t>::max();
  full.Flag = true;
  full.Text = "t";
  full.List = {"x", "y"};
  full.OmitList = {1};
  // Inserted as b then a; std::map sorts its keys, so the expected text has "a" first.
  full.Map = {{"b", "2"}, {"a", "1"}};
  full.Ref = Inner{"r", 1};
  full.Shared = std::make_shared<Inner>(Inner{"s", 2});
  full.OptInt = 0;  // present, so not empty although it holds 0
  // A Json value keeps its parsed key order: "z" stays before "a" in the expected output.
  full.Any = Json::parse(R"({"z":1,"a":[true]})");
  full.Time = std::numeric_limits<std::int64_t>::min();
  full.Items = {Inner{"i", 0}};

  struct Case {
    const char* name;
    Sample value;
    const char* want;
  } cases[] = {
      {"empty record", Sample{}, kEmptySample},
      {"full record", full,
       R"({"Count":-3,"id":"a","size":18446744073709551615,"flag":true,"text":"t","list":["x","y"],)"
       R"("omit_list":[1],"map":{"a":"1","b":"2"},"ref":{"name":"r","N":1},"shared":{"name":"s","N":2},)"
       R"("opt_int":0,"any":{"z":1,"a":[true]},"time":-9223372036854775808,"items":[{"name":"i","N":0}]})"},
  };
  // Compared as exact text, so key order, spacing and number forms all count.
  for (const auto& c : cases) EXPECT_EQ(MustMarshal(c.value), c.want) << c.name;
}

TEST(JsonEncode, TopLevelValuesAndEscaping) {
  // At top level too, an empty vector encodes as null.
  EXPECT_EQ(MustMarshal(std::vector<int>{}), "null");
  EXPECT_EQ(MustMarshal(std::vector<Inner>{{"a", 1}}), R"([{"name":"a","N":1}])");
  EXPECT_EQ(MustMarshal(std::shared_ptr<Inner>()), "null");
  // Escaped like the peers' encoder, so replies can be embedded in web pages.
  EXPECT_EQ(MustMarshal(std::string("<a&b>\u2028\u2029\"\n")), R"("\u003ca\u0026b\u003e\u2028\u2029\"\n")");
  // The byte 0xff is not valid UTF-8; Dump writes it as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(Dump(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

TEST(JsonEncode, NonFiniteNumberIsAnError) {
  struct F {
    double X = 0;
    static Fields<F> JsonFields() { return {{"X", &F::X, "x"}}; }
  };
  // NaN has no JSON form, so Marshal returns an error instead of text; the finite 1.5 on the next
  // line shows that the same struct encodes normally.
  EXPECT_FALSE(Marshal(F{std::numeric_limits<double>::quiet_NaN()}).has_value());
  EXPECT_EQ(MustMarshal(F{1.5}), R"({"x":1.5})");
}

// Each case decodes into a default Sample and compares its re-encoding.
TEST(JsonDecode, Table) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  } cases[] = {
      {"exact keys", R"({"Count":2,"id":"a","size":5,"list":["x"],"ref":{"name":"r"},"time":-1})",
       R"({"Count":2,"id":"a","size":5,"list":["x"],"ref":{"name":"r","N":0},"any":null,"time":-1,"items":null})"},
      {"keys in any letter case", R"({"COUNT":2,"Id":"a","SIZE":5,"Ref":{"NAME":"r","n":3}})",
       R"({"Count":2,"id":"a","size":5,"list":null,"ref":{"name":"r","N":3},"any":null,"time":0,"items":null})"},
      {"exact key wins after folded", R"({"count":1,"Count":2})",
       R"({"Count":2,"id":"","size":0,"list":null,"ref":null,"any":null,"time":0,"items":null})"},
      {"exact key wins before folded", R"({"Count":2,"count":1})",
       R"({"Count":2,"id":"","size":0,"list":null,"ref":null,"any":null,"time":0,"items":null})"},
      {"unknown keys ignored", R"({"nope":1,"deep":{"Count":5},"Count":1})",
       R"({"Count":1,"id":"","size":0,"list":null,"ref":null,"any":null,"time":0,"items":null})"},
      {"top-level null", "null", kEmptySample},
      {"empty object", "{}", kEmptySample},
      {"empty list decodes empty", R"({"list":[],"items":[]})", kEmptySample},
      {"any keeps the value", R"({"any":{"b":[1,2.5,"x"],"a":null}})",
       R"({"Count":0,"id":"","size":0,"list":null,"ref":null,"any":{"b":[1,2.5,"x"],"a":null},"time":0,"items":null})"},
      {"uint64 and int64 limits", R"({"size":18446744073709551615,"time":-9223372036854775808})",
       R"({"Count":0,"id":"","size":18446744073709551615,"list":null,"ref":null,"any":null,"time":-9223372036854775808,"items":null})"},
      {"optional scalar and shared record", R"({"opt_int":0,"shared":{"N":4}})",
       R"({"Count":0,"id":"","size":0,"list":null,"ref":null,"shared":{"name":"","N":4},"opt_int":0,"any":null,"time":0,"items":null})"},
  };
  for (const auto& c : cases) {
    // Decode starts from a default Sample, so keys missing from the input re-encode with their
    // defaults.
    auto v = Decode<Sample>(c.input);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
    EXPECT_EQ(MustMarshal(*v), c.want) << c.name;
  }
}

TEST(JsonDecode, StrictTypesAreErrors) {
  // Integers refuse fractions, exponents and 1.0; Count is int32 and size is uint64, so values
  // past their ranges fail; strings, bools and lists never convert; a top-level array or number is
  // not a record.
  const char* cases[] = {
      R"({"Count":1.5})",    R"({"Count":1.0})",       R"({"Count":1e2})",     R"({"Count":"1"})",
      R"({"Count":true})",   R"({"Count":2147483648})", R"({"Count":-2147483649})",
      R"({"size":-1})",      R"({"size":18446744073709551616})",
      R"({"time":9223372036854775808})",
      R"({"id":5})",         R"({"flag":1})",          R"({"list":"x"})",      R"({"list":[1]})",
      R"({"ref":[]})",       R"({"map":[]})",          R"({"items":{}})",      "[]",
      "5",                   R"({"ref":{"N":"x"}})",
  };
  for (const char* c : cases) {
    auto v = Decode<Sample>(c);
    EXPECT_FALSE(v.has_value()) << c;
  }
  auto v = Decode<Sample>(R"({"ref":{"N":0.5}})");
  ASSERT_FALSE(v.has_value());
  // The message gives the offending value, the dotted path ref.N and the target type.
  EXPECT_EQ(v.error().Text(), "json: cannot unmarshal number 0.5 into field ref.N of type int32");
}

TEST(JsonDecode, SyntaxErrorsAndDepth) {
  // Empty text, an unclosed object, trailing text, a leading zero, single quotes and a trailing
  // comma.
  for (const char* c : {"", "{", R"({"Count":1} x)", R"({"Count":01})", "{'a':1}", "[1,]"}) {
    EXPECT_FALSE(Parse(c).has_value()) << c;
  }
  EXPECT_TRUE(Parse(" {\"a\":[1]}\n").has_value());
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // Nesting deeper than kMaxDepth is refused by Parse.
  EXPECT_FALSE(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).has_value());
  // The deepest accepted text survives a copy into a record and a re-encoding.
  const std::string deepest = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  // The object around deepest adds one more level to its kMaxDepth - 1 arrays.
  auto v = Decode<Sample>(R"({"any":)" + deepest + "}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Dump(v->Any), deepest);
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(kMaxDepth + 1, '[') + "\"").has_value());
}

// Decoding into a filled record: what null and a mismatch leave behind.
TEST(JsonDecode, InPlace) {
  Sample v;
  v.Count = 7;
  v.Text = "keep";
  v.List = {"a", "b", "c"};
  v.Map = {{"old", "1"}};
  v.Ref = Inner{"r", 1};
  v.Shared = std::make_shared<Inner>();
  v.Any = 1;

  // A top-level null leaves the whole record untouched.
  ASSERT_TRUE(Unmarshal("null", v).has_value());
  EXPECT_EQ(v.Count, 7);
  EXPECT_EQ(v.List.size(), 3u);

  // null leaves scalars and records, clears references and lists.
  ASSERT_TRUE(Unmarshal(R"({"Count":null,"text":null,"list":null,"ref":null,"shared":null,"any":null})", v));
  EXPECT_EQ(v.Count, 7);
  EXPECT_EQ(v.Text, "keep");
  EXPECT_TRUE(v.List.empty());
  EXPECT_FALSE(v.Ref.has_value());
  EXPECT_EQ(v.Shared, nullptr);
  EXPECT_TRUE(v.Any.is_null());

  // Lists are replaced, maps merged.
  v.List = {"a", "b", "c"};
  ASSERT_TRUE(Unmarshal(R"({"list":["z"],"map":{"new":"2"}})", v));
  EXPECT_EQ(v.List, std::vector<std::string>{"z"});
  // The old key survives next to the decoded one.
  EXPECT_EQ(v.Map, (std::map<std::string, std::string>{{"new", "2"}, {"old", "1"}}));

  // A mismatch is reported, and the other keys are still decoded.
  auto s = Unmarshal(R"({"Count":"x","text":"new"})", v);
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(v.Text, "new");
  // The mismatched key writes nothing, yet "text", which follows it, was applied, so a failed
  // Unmarshal can leave the record partly updated.
  EXPECT_EQ(v.Count, 7);

  // A syntax error changes nothing.
  EXPECT_FALSE(Unmarshal(R"({"text":"other")", v).has_value());
  // The syntax error is found before any key is applied, so Text keeps its earlier value.
  EXPECT_EQ(v.Text, "new");
}

// Keys that differ only in letter case: an exact match is never taken by the other field.
TEST(JsonDecode, FoldedKeyGoesToFirstFieldWithoutExactMatch) {
  struct Clash {
    std::string Upper;
    std::string Lower;
    std::string Other;
    static Fields<Clash> JsonFields() {
      // The three keys differ only in letter case.
      return {{"Upper", &Clash::Upper, "Token"}, {"Lower", &Clash::Lower, "token"}, {"Other", &Clash::Other, "TOKEN"}};
    }
  };
  // "token" matches Lower's key exactly, so Upper, declared first, does not get it.
  auto v = Decode<Clash>(R"({"token":"l"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Upper, "");
  EXPECT_EQ(v->Lower, "l");
  EXPECT_EQ(v->Other, "");
  // "tOKEN" matches no key exactly, so it goes to the first declared field that matches when case
  // is ignored: Upper, not Other.
  v = Decode<Clash>(R"({"tOKEN":"x"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Upper, "x");
  EXPECT_EQ(v->Lower, "");
}

struct Load {
  int Cpu = 0;
  std::vector<std::string> Disks;
  static Fields<Load> JsonFields() { return {{"Cpu", &Load::Cpu, "cpu"}, {"Disks", &Load::Disks, "disks"}}; }
};

struct Keepalive {
  std::shared_ptr<Load> Info;
  // Embeds through a shared_ptr, so the embedded record may be absent.
  static Fields<Keepalive> JsonFields() { return {Embed(&Keepalive::Info)}; }
};

TEST(JsonEmbed, AbsentMemberRecordLeavesItsKeysOut) {
  // A null Info leaves all of Load's keys out; a present one writes them even at their defaults.
  EXPECT_EQ(MustMarshal(Keepalive{}), "{}");
  EXPECT_EQ(MustMarshal(Keepalive{std::make_shared<Load>()}), R"({"cpu":0,"disks":null})");

  auto v = Decode<Keepalive>("{}");
  ASSERT_TRUE(v.has_value());
  // With none of Load's keys present, the pointer is not allocated.
  EXPECT_EQ(v->Info, nullptr);
  v = Decode<Keepalive>(R"({"CPU":5})");
  ASSERT_TRUE(v.has_value());
  // "CPU" folds to "cpu", and a matched key allocates Info before the value is stored.
  ASSERT_NE(v->Info, nullptr);
  EXPECT_EQ(v->Info->Cpu, 5);
}

// A clash of keys: the least embedded field wins; equals at one depth both vanish.
TEST(JsonEmbed, KeyClashes) {
  struct A {
    int X = 0;
    int Y = 0;
    static Fields<A> JsonFields() { return {{"X", &A::X, "x"}, {"Y", &A::Y, "y"}}; }
  };
  struct B {
    int X = 0;
    int Y = 0;
    static Fields<B> JsonFields() { return {{"X", &B::X, "x"}, {"Y", &B::Y}}; }
  };
  struct Outer {
    A a;
    B b;
    int X = 0;
    // A and B both declare "x" one embedding level down, while Outer's own X declares it at depth
    // zero and wins.
    static Fields<Outer> JsonFields() { return {Embed(&Outer::a), Embed(&Outer::b), {"X", &Outer::X, "x"}}; }
  };
  Outer o;
  o.a = {1, 2};
  o.b = {3, 4};
  o.X = 5;
  // "x" is the outer field's; "y" is declared only by A; B's "Y" is its own key.
  EXPECT_EQ(MustMarshal(o), R"({"y":2,"Y":4,"x":5})");

  struct Tie {
    A a;
    A b;
    int Z = 0;
    // Two embedded A's put x and y at the same depth, so both keys clash and vanish, leaving only
    // Z.
    static Fields<Tie> JsonFields() { return {Embed(&Tie::a), Embed(&Tie::b), {"Z", &Tie::Z}}; }
  };
  EXPECT_EQ(MustMarshal(Tie{}), R"({"Z":0})");
  auto v = Decode<Tie>(R"({"x":1,"Z":2})");
  ASSERT_TRUE(v.has_value());
  // The clashing "x" is ignored when decoding too, so neither copy of X is set.
  EXPECT_EQ(v->a.X + v->b.X, 0);
  EXPECT_EQ(v->Z, 2);
}

}  // namespace
}  // namespace utils::json
