// tests/core/test_redact.cpp: redact_error_message over a table of texts, hostile sizes and threads.
#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorka {
namespace {

struct Row {
  const char* input;
  const char* expected;
};

const Row rows[] = {
    // Connection strings: up to the next space, the words after stay.
    {"connect to mongodb+srv://admin:s3cret@c0.example.net,c1.example.net/app?retryWrites=true&w=1 timed out",
     "connect to [CONNECTION_STRING_REDACTED] timed out"},
    {"mongodb://db.example.net:27017", "[CONNECTION_STRING_REDACTED]"},
    // Credentials in URLs: http becomes https; other schemes keep theirs.
    {"GET http://alice:pw123@api.example.com/v1/items failed", "GET https://[REDACTED]@api.example.com/v1/items failed"},
    {"https://u:p@h/x", "https://[REDACTED]@h/x"},
    {"redis://default:hunter2@cache.example.net:6379/0 refused",
     "redis://[CREDENTIALS_REDACTED]@cache.example.net:6379/0 refused"},
    // The user and password parts may hold spaces and slashes: a port and a later '@' match.
    {"error at http://example.com:8080/path/x: mail ops@example.com", "error at https://[REDACTED]@example.com"},
    {"ftp://files.example.com:21/pub failed, mail admin@example.com",
     "ftp://[CREDENTIALS_REDACTED]@example.com"},
    {"see https://example.com:8443/x for help", "see https://example.com:8443/x for help"},
    // Addresses: private ones keep their port, others lose it.
    {"connect 192.168.1.5:5432 failed", "connect [INTERNAL_IP]:5432 failed"},
    {"172.20.3.4", "[INTERNAL_IP]"},
    {"172.32.0.1", "[IP_REDACTED]"},
    {"172.15.0.1", "[IP_REDACTED]"},
    {"10.1.2.3", "[INTERNAL_IP]"},
    {"10.0.0.7:27017", "[INTERNAL_IP]:27017"},
    {"dns 203.0.113.7:53 unreachable", "dns [IP_REDACTED] unreachable"},
    {"v1.2.3.4", "v1.2.3.4"},        // glued to a letter: no word boundary
    {"1.2.3.4567", "1.2.3.4567"},    // a fourth part of four digits is no address
    {"1.2.3", "1.2.3"},
    // Tokens: the keyword and its separator as written, then only the first run of non-space.
    {"Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: Bearer [REDACTED]"},
    {"api-key=abc123", "api-key=[REDACTED]"},
    {"API_KEY: abc123 rejected", "API_KEY: [REDACTED] rejected"},
    {"apikey abc", "apikey [REDACTED]"},
    {"bearer=abc", "bearer=[REDACTED]"},
    {"TOKEN abc123 was rejected", "TOKEN [REDACTED] was rejected"},
    {"tokens are invalid", "tokens [REDACTED] invalid"},
    // A quoted key (a dict's or JSON's) keeps its quote and separator; its value goes.
    {"{'api_key': 'sk-live-123'}", "{'api_key': [REDACTED]}"},
    {R"({"token": "abc123", "n": 1})", R"({"token": [REDACTED], "n": 1})"},
    {"{'access_token': 'a b c'}", "{'access_token': [REDACTED]}"},
    {R"({'x-api-key': "k"})", R"({'x-api-key': [REDACTED]})"},
    {R"("api_key_2"= bare,)", R"("api_key_2"= [REDACTED],)"},
    {R"({"Bearer":"t0k"})", R"({"Bearer":[REDACTED]})"},
    {R"("token" was refused)", R"("token" was refused)"},  // a quoted word with no separator: no value
    // Plain words: case-sensitive, inside longer words too, values after them untouched.
    {"invalid password for username x", "invalid [PASSWORD_REDACTED] for [USERNAME_REDACTED] x"},
    {"authentication failed", "[AUTH_REDACTED]entication failed"},
    {"Authentication failed", "Authentication failed"},
    {"Password wrong", "Password wrong"},
    {"", ""},
    // The text around a value stays: a separator, a closing parenthesis, a value already redacted
    // (a masked URL's query) and what follows it.
    {"error sending request for url (http://h/x?token=[REDACTED]): connection refused",
     "error sending request for url (http://h/x?token=[REDACTED]): connection refused"},
    {"(http://h/x?token=[REDACTED]&api_key=[REDACTED])", "(http://h/x?token=[REDACTED]&api_key=[REDACTED])"},
    {"failed (token=abc123)", "failed (token=[REDACTED])"},
    {"ValueError('bad secret: s3cr3t.')", "ValueError('bad secret: [REDACTED].')"},
    {"[api_key=k1, token=t2]; next", "[api_key=[REDACTED], token=[REDACTED]]; next"},
    {"(token=)", "(token=)"},  // no value: nothing to hide
    // Credentials in dict and JSON forms, as the header form: the quoted value goes whole,
    // however long, with spaces and escaped quotes in it.
    {"{'Authorization': 'Basic dXNlcjpwYXNz'}", "{'Authorization': [REDACTED]}"},
    {R"({"Proxy-Authorization": "Bearer abc.def"})", R"({"Proxy-Authorization": [REDACTED]})"},
    {R"({'AUTHORIZATION':"Digest x=1, y=2", 'n': 1})", R"({'AUTHORIZATION':[REDACTED], 'n': 1})"},
    {"{'authorization': Basic dXNl}", "{'[AUTH_REDACTED]orization': [REDACTED]}"},  // the word step after
    {R"({"pw": 1, "password": "a \" b"})", R"({"pw": 1, "[PASSWORD_REDACTED]": [REDACTED]})"},
    {"{'secret': 'it\\'s a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p'}",
     "{'secret': [REDACTED]}"},
    {"Authorization = bearer  t0k", "Authorization = bearer  [REDACTED]"},
    {"Authorization: sk-live-1", "Authorization: [REDACTED]"},
    {"nothing to see here: 42 rows, 1.5 s", "nothing to see here: 42 rows, 1.5 s"},
    // Values after secret keywords.
    {"password=hunter2", "[PASSWORD_REDACTED]=[REDACTED]"},
    {"login failed: password: hunter2 (retry)", "login failed: [PASSWORD_REDACTED]: [REDACTED] (retry)"},
    {"Password = hunter2 rest", "Password = [REDACTED] rest"},
    {"secret: abc", "secret: [REDACTED]"},
    {"redis://:s3cret@cache:6379/0 refused", "redis://[CREDENTIALS_REDACTED]@cache:6379/0 refused"},
    {"client_secret=abc&x=1 next", "client_secret=[REDACTED] next"},
    {"SECRET_KEY= abc def", "SECRET_KEY= [REDACTED] def"},
    {"passwd:x", "passwd:[REDACTED]"},
    {"Server=db;PWD='my pass';Db=x", "Server=db;PWD=[REDACTED];Db=x"},
    {R"({"user":"bob","password":"hunter 2"})", R"({"user":"bob","[PASSWORD_REDACTED]":[REDACTED]})"},
    {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
    {"Proxy-Authorization:basic  dXNlcjpwYXNz next", "Proxy-Authorization:basic  [REDACTED] next"},
    {"password=", "[PASSWORD_REDACTED]="},
    {"secret word", "secret word"},
    {"Authorization: Basic", "Authorization: [REDACTED]"},  // no credentials: the scheme is the value
    // Unicode White_Space ends a value and a connection string, and is skipped before a value.
    {"token \u00a0 s3cret more", "token \u00a0 [REDACTED] more"},
    {"password:\u3000s3cret more", "[PASSWORD_REDACTED]:\u3000[REDACTED] more"},
    {"mongodb://u:p@h\u00a0next", "[CONNECTION_STRING_REDACTED]\u00a0next"},
    {"mongodb://u:p@h\vnext", "[CONNECTION_STRING_REDACTED]\vnext"},
    // Non-ASCII letters are not word characters to the address steps.
    {"服务器10.0.0.1故障", "服务器[INTERNAL_IP]故障"},
    // Case folding is Unicode's: the Kelvin sign is a k, and the keyword keeps its spelling.
    {"to\u212aen abc", "to\u212aen [REDACTED]"},
    // Invalid UTF-8 becomes U+FFFD and stays inside the secret it interrupted.
    {"token=ab\xff" "cd rest", "token=[REDACTED] rest"},
    {"bad \xc3( \xe2\x82", "bad \ufffd( \ufffd"},
    {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    {"\xf0\x9f\x94\x91 ok", "\xf0\x9f\x94\x91 ok"},
};

TEST(RedactErrorMessage, Table) {
  for (const auto& row : rows) EXPECT_EQ(redact_error_message(row.input), row.expected) << "input: " << row.input;
}

TEST(RedactErrorMessage, HostileInputsFinishQuickly) {
  auto repeat = [](std::string_view piece) {
    std::string s;
    while (s.size() < (1u << 20)) s += piece;
    return s;
  };
  const std::string inputs[] = {
      repeat("1234567890."), repeat("1.1.1.1."), repeat("10.0.0.1 "), repeat("9"), repeat("token "), repeat("'token': '"), repeat("token'"),
      repeat("password=\"x "), repeat("http://a:"), repeat("://a:b@"), repeat("mongodb:/"),
      repeat("password=\""), repeat("Authorization: Basic "), repeat("\xff"), "password='" + repeat("token=a "),
      repeat("'secret': '\\"), "token \"" + repeat("a\\\" "), repeat("{'Authorization': 'Bearer "),
  };
  for (const auto& input : inputs) {
    auto start = std::chrono::steady_clock::now();
    std::string out = redact_error_message(input);
    auto took = std::chrono::steady_clock::now() - start;
    // Linear work takes milliseconds; a quadratic scan of 1 MB would take minutes.
    EXPECT_LT(took, std::chrono::seconds(5)) << "input starts: " << input.substr(0, 20);
    EXPECT_FALSE(out.empty());
  }
}

TEST(RedactErrorMessage, ThreadsAgree) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mismatches, t] {
      for (int round = 0; round < 50; ++round)
        for (const auto& row : rows)
          if (redact_error_message(row.input) != row.expected) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vorka
