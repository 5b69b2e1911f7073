"""Reports shared by the report-rendering tests, and the hostile texts every format must carry."""
from vorka import _farsk as f


def meta(name, test_type=None):
    return f.TestMeta(name, test_type or f.TestType.Unit)


def full_report():
    """Every section: five results of three types and all statuses, coverage, environment."""
    b = f.TestResult.failed(meta("b", f.TestType.Stress), 20, "boom")
    b.set_stack_trace("Traceback\n  line 1")
    results = [
        f.TestResult.passed(meta("a"), 1500), b, f.TestResult.error(meta("c"), 10, "crash"),
        f.TestResult.skipped(meta("d", f.TestType.Stress), "later"),
        f.TestResult.passed(meta("e", f.TestType.Security), 7),
    ]
    r = f.TestReport("suite", results)
    cov = f.CoverageInfo(uncovered_files=["gone.py"])
    cov.add_file(f.FileCoverage("full.py", 100, 100, []))
    cov.add_file(f.FileCoverage("part.py", 100, 75, [1, 2, 3, 4, 5, 6, 7]))
    r.set_coverage(cov)
    r.set_environment("3.12.1", "0.1.0", "linux", "box")
    return r


# Texts that break or take over a document when written raw: markup, quotes, terminal control
# sequences, characters XML 1.0 or HTML forbid, YAML syntax and line breaks, non-BMP text.
HOSTILE = [
    "<script>alert(1)</script>",
    "</td></tr></table><img src=x onerror=alert(1)>",
    "a & b \"c\" 'd' &amp; &#x3c;",
    "\x1b[31mred\x1b[0m",
    "\x1b]52;c;ZXZpbA==\x07 clipboard",
    "\x1b]0;title\x1b\\",
    "nul\x00byte",
    "line\nbreak: injected\n- item",
    "tab\tvt\x0bff\x0c",
    "crlf\r\n cr\r end",
    "del\x7f nel\x85 csi\x9b2J",
    "\u2028\u2029 separators",
    "\ufffe\uffff\U0001fffe\ufdd0 nonchars",
    "\ufeffbom",
    "key: value # comment",
    "]]> <!-- --> <![CDATA[ x ]]>",
    "\u00e9 \U0001f4a5 \u23ed\ufe0f",
    "\\ back\\slash \\x1b",
    "",
    " leading and trailing ",
    "'single' \"double\"",
]
