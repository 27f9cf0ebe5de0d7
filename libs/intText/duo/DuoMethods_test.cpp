/*
 * Checks the method list without a network: device lists written as JSON go through duoMethodsFor,
 * and the result is flattened into one string, so that order, ids, texts and next-code sentences
 * are compared together.
 */
#include "libs/intText/duo/DuoMethods.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/libs/kqauth/TestSupport_test.h"
#include "libs/intText/duo/DuoApi.h"

namespace intText {
namespace {

// "factor:device:text" per option, then "/" and the next-code text.
std::string offered(const char* devicesJson, int rule) {
  auto v = plat::JsonValue::parse(devicesJson, int(strlen(devicesJson)));
  DuoMethods m = duoMethodsFor(&v->asArray(), rule);
  std::string out;
  // One index reads all three lists, which also relies on their having equal length.
  for (size_t i = 0; i < m.factors.size(); i++)
    out += std::string(duoFactorName(m.factors[i])) + ":" + m.devices[i].c_str() + ":" +
           m.texts[i].c_str() + ";";
  return out + "/" + m.nextCode.c_str();
}

// The expected texts are the English ones, so the language is set before the first case runs. The
// number 7 among the capabilities shows that an entry which is not a string is passed over and
// does not throw.
TEST(DuoMethodsTest, DisplayTextsCapabilitiesAndNextCodes) {
  kqauth::test::useEnglishAndAllLetters();
  const struct {
    const char* devices;
    int rule;
    const char* expected;
  } cases[] = {
      {"[]", kDuoBestDevice, "/"},
      // The shown name: display name, name, number, else the id.
      {R"([{"device":"D1","display_name":"","name":"","number":"","capabilities":["sms"]},
           {"device":"D2","name":"Pad","number":"555","capabilities":["phone"]}])",
       kDuoBestDevice, "sms:D1:Text me at D1;phone:D2:Call me at Pad;/"},
      // No capabilities, or ones of no use here, give nothing.
      {R"([{"device":"D1"},{"device":"D2","capabilities":["auto","mobile_otp",7]}])",
       kDuoAllDevices, "/"},
      // Two devices for text messages: each adds its sentence, one blank apart.
      {R"([{"device":"A","capabilities":["sms"],"sms_nextcode":"1"},
           {"device":"B","capabilities":["sms"],"sms_nextcode":"2"}])",
       kDuoAllDevices,
       "sms:A:Text me at A;sms:B:Text me at B;/The next SMS code from A begins with \"1\". "
       "The next SMS code from B begins with \"2\"."},
      {R"([{"device":"A","capabilities":["sms"],"sms_nextcode":"1"},
           {"device":"B","capabilities":["sms"],"sms_nextcode":"2"}])",
       kDuoBestDevice, "sms:A:Text me at A;/The next SMS code from A begins with \"1\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    EXPECT_EQ(offered(c.devices, c.rule), c.expected);
  }
  // Device A alone could offer a push, yet the string "B" makes the call throw, because the whole
  // list is converted first.
  EXPECT_THROW(offered(R"([{"device":"A","capabilities":["push"]},"B"])", kDuoBestDevice),
               plat::Exception);
  // A null list is valid input and gives no methods.
  EXPECT_TRUE(duoMethodsFor(nullptr, kDuoAllDevices).factors.empty());
}

}  // namespace
}  // namespace intText
