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
//   6. (authorization: bearer|bearer|api key|token), an optional ':' or '=', and the first
//      run of non-space after it                     -> <keyword as written>: [REDACTED]
//      A quoted key (the keyword, optionally glued to more of [A-Za-z0-9_-], a closing quote,
//      then ':' or '=') keeps all that and loses its value, as in step 7:
//        {'api_key': 'sk-1'}      -> {'api_key': [REDACTED]}
//        "access_token": "a b"   -> "access_token": [REDACTED]
//   7. password, secret, passwd or pwd (any case, optionally glued to more of [A-Za-z0-9_-]
//      and a closing quote), then ':' or '=' and a value; or "authorization: basic" and its
//      credentials. The value is a quoted string of at most 64 characters, else the first
//      run of non-space; it becomes [REDACTED], everything before it stays:
//        password=hunter2 -> [PASSWORD_REDACTED]=[REDACTED]   (after step 8)
//        "secret": "a b"  -> "secret": [REDACTED]
//        Authorization: Basic dXNlcjpwYXNz -> Authorization: Basic [REDACTED]
//      A keyword not followed by ':' or '=' is left alone ("invalid password for x").
//   8-10. the words "username", "password", "auth" (case-sensitive, also inside longer
//      words) -> [USERNAME_REDACTED], [PASSWORD_REDACTED], [AUTH_REDACTED].
// Step 7 runs before the word steps, which would hide its keywords, and after step 6, whose
// "Bearer: [REDACTED]" it leaves alone.
//
// Character classes: RE2's \s is only [\t\n\f\r ], so "space" in steps 1, 6 and 7 is spelled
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
