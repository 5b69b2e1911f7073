// core/redact.hpp: redact_error_message, which strips secrets and addresses from error texts.
//
// The HTTP client and the MongoDB bindings pass every error text through it before it
// reaches Python; the PostgreSQL bindings do not. A fixed pipeline, each step replacing
// every match left to right in the previous step's output:
//   1. mongodb(+srv)://... up to the next space      -> [CONNECTION_STRING_REDACTED]
//   2. http(s)://user:password@                      -> https://[REDACTED]@
//   3. ://user:password@ of any other scheme         -> ://[CREDENTIALS_REDACTED]@
//   4. private IPv4 (10/8, 172.16/12, 192.168/16)    -> [INTERNAL_IP]         (a port stays)
//   5. any other dotted quad, with its :port         -> [IP_REDACTED]
//   6. a credential after its keyword: the keyword and its separator stay as written, the
//      value becomes [REDACTED]. Keywords (any case, optionally glued to more of [A-Za-z0-9_-]):
//      password, passwd, pwd, secret, authorization, then ':' or '='; token, api key (api_key,
//      api-key, apikey), bearer, then ':', '=' or a space; a quoted key (a dict's or JSON's: the
//      keyword, more of [A-Za-z0-9_-], a closing quote, then ':' or '=') of any of them; and
//      "authorization: <scheme> " (basic, bearer, digest, negotiate, token), whose scheme stays.
//      The value is a quoted string up to its closing quote (a backslash-escaped quote does not
//      close it; any length, spaces too), quotes included; else a scheme word and the run of
//      non-space after it; else the first run of non-space, less the closing characters it
//      ends with ()]}>,;:. and quotes), which stay; a value already [REDACTED] stays:
//        password=hunter2                      -> [PASSWORD_REDACTED]=[REDACTED]   (after 7-9)
//        "secret": "a b"                       -> "secret": [REDACTED]
//        {'Authorization': 'Basic dXNlcjpwYXNz'} -> {'Authorization': [REDACTED]}
//        Authorization: Basic dXNlcjpwYXNz     -> Authorization: Basic [REDACTED]
//        (http://h/x?token=abc)                -> (http://h/x?token=[REDACTED])
//        TOKEN abc rejected                    -> TOKEN [REDACTED] rejected
//      A secret keyword not followed by ':' or '=' is left alone ("invalid password for x").
//      All forms are one pattern, so the leftmost keyword wins: in {'Authorization': 'Bearer t'}
//      the quoted key, not the "Bearer" inside its value.
//   7-9. the words "username", "password", "auth" (case-sensitive, also inside longer
//      words) -> [USERNAME_REDACTED], [PASSWORD_REDACTED], [AUTH_REDACTED].
// Step 6 runs before the word steps, which would hide its keywords.
//
// Character classes: RE2's \s is only [\t\n\f\r ], so "space" in steps 1 and 6 is spelled
// out as Unicode White_Space (adds \v, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). With the ASCII class, "token \u00A0 s3cret" would keep
// s3cret: the space run would stop at U+00A0 and the value taken would be U+00A0 alone.
// Digits and \b in steps 4-5 stay RE2's ASCII ones: addresses are written in ASCII digits,
// and an ASCII \b treats non-ASCII letters as non-word, so an address glued to a non-Latin
// word ("服务器10.0.0.1") is still redacted where a Unicode boundary would let it through.
// Quads in non-ASCII digits, which nothing resolves, are not redacted. Case-insensitive
// steps use RE2's Unicode simple case folding (the Kelvin sign matches k).
//
// Input: UTF-8. Invalid sequences become U+FFFD first, so the result is always valid UTF-8
// and a stray byte cannot end a secret's run of non-space early.
// Threads: any thread, with or without the GIL. The patterns are compiled once, at the
// package's import (compile_redaction_patterns), and shared read-only afterwards. Time is
// linear in the input (RE2).
#pragma once

#include <string>
#include <string_view>

namespace vorka {

// Never fails on any input; returns a new text.
std::string redact_error_message(std::string_view text);

// Compiles the patterns now and runs them once. RE2 compiles, and builds each pattern's
// automata on a first search, inside code through which a failed allocation cannot unwind:
// under memory pressure (a first error text on an io thread while big bodies are read) the
// process would end. The package's import calls this, before any work can have taken the
// memory; a failure then is the import's error.
void compile_redaction_patterns();

}  // namespace vorka
