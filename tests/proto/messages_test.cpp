#include <gtest/gtest.h>

#include "proto/json.h"
#include "proto/messages.h"

using namespace yarvo;

TEST(Messages, EncodeUsesTheWireKeys) {
  EXPECT_EQ(compactJSON(encode(helloMsg{1, "Ann", "123456789", "pw"})),
            R"({"id":"123456789","name":"Ann","pass":"pw","ver":1})");
  // "displays" only travels when there is a count to tell.
  EXPECT_EQ(compactJSON(encode(helloOK{1920, 1080, "", 0, 0})), R"({"display":0,"h":1080,"name":"","w":1920})");
  EXPECT_EQ(compactJSON(encode(helloOK{800, 600, "pc", 2, 1})),
            R"({"display":1,"displays":2,"h":600,"name":"pc","w":800})");
  EXPECT_EQ(compactJSON(encode(inputMsg{"down", 0.5, 0.25, 1, 0, "KeyA"})),
            R"({"b":1,"code":"KeyA","d":0,"t":"down","x":0.5,"y":0.25})");
  EXPECT_EQ(compactJSON(encode(fileStart{4294967295u, "a.txt", 5000000000})),
            R"({"id":4294967295,"name":"a.txt","size":5000000000})");
  // A file name that is not UTF-8 must not throw in the middle of a session.
  EXPECT_EQ(compactJSON(encode(fileStart{1, "a\xff", 0})), "{\"id\":1,\"name\":\"a\xEF\xBF\xBD\",\"size\":0}");
}

TEST(Messages, DecodeIsTolerant) {
  // Any letter case, unknown keys ignored, missing and mistyped values zero.
  auto h = decodeHello(R"({"VER":2,"Name":"Ann","iD":"123","pass":7,"extra":[1]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.Ver, 2);
  EXPECT_EQ(h.value.Name, "Ann");
  EXPECT_EQ(h.value.ID, "123");
  EXPECT_EQ(h.value.Pass, "");
  EXPECT_EQ(decodeHello(R"({"name":"x"})").value.Ver, 0);

  auto ok = decodeHelloOK(R"({"w":1920,"h":1080,"name":"pc","display":1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.W, 1920);
  EXPECT_EQ(ok.value.Displays, 0);
  EXPECT_EQ(ok.value.Display, 1);

  auto in = decodeInput(R"({"t":"move","x":0.5,"y":1,"b":2.9,"d":-3,"code":"Enter"})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.value.X, 0.5);
  EXPECT_EQ(in.value.Y, 1.0);
  EXPECT_EQ(in.value.B, 2);
  EXPECT_EQ(in.value.D, -3);
  EXPECT_EQ(in.value.Code, "Enter");

  // Out-of-range numbers read as zero rather than wrapping.
  auto fs = decodeFileStart(R"({"id":4294967296,"name":"f","size":9223372036854775807})");
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs.value.ID, 0u);
  EXPECT_EQ(fs.value.Size, 9223372036854775807LL);
  EXPECT_EQ(decodeFileStart(R"({"id":-1})").value.ID, 0u);
  EXPECT_EQ(decodeHelloOK(R"({"w":3000000000})").value.W, 0);

  // Round trip through the frame body form.
  fileStart orig{42, "report.pdf", 123};
  auto text = compactJSON(encode(orig));
  auto back = decode<fileStart>(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(back.value.ID, 42u);
  EXPECT_EQ(back.value.Name, "report.pdf");
  EXPECT_EQ(back.value.Size, 123);
}

TEST(Messages, BothHellosCarryTheSystemOnlyWhenKnown) {
  helloMsg h{1, "Ann", "123456789", "pw"};
  h.OS = "linux";
  EXPECT_EQ(compactJSON(encode(h)), R"({"id":"123456789","name":"Ann","os":"linux","pass":"pw","ver":1})");
  helloOK ok{800, 600, "pc", 0, 0};
  ok.OS = "windows";
  EXPECT_EQ(compactJSON(encode(ok)), R"({"display":0,"h":600,"name":"pc","os":"windows","w":800})");

  // An older peer sends no "os"; a word we do not know is as good as none.
  struct {
    const char* body;
    const char* os;
  } cases[] = {
      {R"({"name":"pc","os":"windows"})", "windows"},
      {R"({"name":"pc","OS":"linux"})", "linux"},
      {R"({"name":"pc"})", ""},
      {R"({"name":"pc","os":"Windows"})", ""},
      {R"({"name":"pc","os":"beos"})", ""},
      {R"({"name":"pc","os":7})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeHello(c.body).value.OS, c.os) << c.body;
    EXPECT_EQ(decodeHelloOK(c.body).value.OS, c.os) << c.body;
  }
}

TEST(Messages, BodiesThatAreNotObjectsAreErrors) {
  for (const char* body : {"", "not json", "{\"w\":", "[1,2]", "5", "\"text\"", "null", "{} trailing"}) {
    EXPECT_FALSE(decodeHelloOK(body).ok()) << body;
    EXPECT_FALSE(decodeInput(body).ok()) << body;
  }
  EXPECT_TRUE(decodeHello("{}").ok());
}

TEST(Json, FieldLookupPrefersExactKey) {
  auto j = nlohmann::json::parse(R"({"Name":"upper","name":"exact","n":true,"big":1e300,"neg":-2.5})");
  EXPECT_EQ(jstr(j, "name"), "exact");
  EXPECT_EQ(jstr(j, "NAME"), "upper");
  EXPECT_EQ(jfield(j, "missing"), nullptr);
  EXPECT_EQ(jfield(nlohmann::json::array(), "name"), nullptr);
  EXPECT_TRUE(jbool(j, "N"));
  EXPECT_FALSE(jbool(j, "name"));
  EXPECT_EQ(jint(j, "big"), 0);
  EXPECT_EQ(jint(j, "neg"), -2);
  EXPECT_EQ(jnum(j, "neg"), -2.5);
  EXPECT_EQ(jnum(j, "name"), 0.0);
}
