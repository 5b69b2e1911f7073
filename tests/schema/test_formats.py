# tests/schema/test_formats.py: the six string formats, as kinds and as the format constraint.
import uuid

import pytest

KIND_MESSAGES = {
    "email": ("Expected email string, got {}", "Invalid email format"),
    "url": ("Expected URL string, got {}", "Invalid URL format"),
    "uuid": ("Expected UUID string, got {}", "Invalid UUID format"),
    "datetime": ("Expected datetime string, got {}", "Invalid datetime format (expected ISO 8601)"),
    "date": ("Expected date string, got {}", "Invalid date format (expected YYYY-MM-DD)"),
    "time": ("Expected time string, got {}", "Invalid time format (expected HH:MM:SS)"),
}
CONSTRAINT_NAMES = {
    "email": "email",
    "url": "URL",
    "uuid": "UUID",
    "datetime": "datetime (ISO 8601)",
    "date": "date (YYYY-MM-DD)",
    "time": "time (HH:MM:SS)",
}

CASES = [
    ("email", "ann.lee+tag@mail.example.org", True),
    ("email", "ann@example.org\n", False),
    ("email", "ann@example.o", False),
    ("email", "ann@example.io", True),
    ("email", "", False),
    ("email", "ann@ex ample.org", False),
    ("url", "http://a", False),
    ("url", "http://ab", True),
    ("url", "https://example.com/a?b=c#d", True),
    ("url", "ftp://example.com", False),
    ("url", "http://example.com/a b", False),
    ("url", "http:///x", False),
    ("uuid", "123e4567-e89b-42d3-a456-426614174000", True),
    ("uuid", "123E4567-E89B-42D3-B456-426614174000", True),
    # Any RFC 9562 version 1 to 8 with the RFC variant, and the nil and max UUIDs.
    ("uuid", "123e4567-e89b-12d3-a456-426614174000", True),
    ("uuid", "0190a6b2-3c4d-7e5f-9a6b-7c8d9e0f1a2b", True),
    ("uuid", "1ec9414c-232a-6b00-b3c8-9e6bdeced846", True),
    ("uuid", "320c3d4d-cc00-875b-8ec9-32d5f69181c0", True),
    ("uuid", "00000000-0000-0000-0000-000000000000", True),
    ("uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff", True),
    ("uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", True),
    ("uuid", "123e4567-e89b-42d3-c456-426614174000", False),
    ("uuid", "123e4567-e89b-42d3-7456-426614174000", False),
    ("uuid", "123e4567-e89b-02d3-a456-426614174000", False),
    ("uuid", "123e4567-e89b-92d3-a456-426614174000", False),
    ("uuid", "00000000-0000-0000-0000-000000000001", False),
    ("uuid", "ffffffff-ffff-ffff-ffff-fffffffffffe", False),
    ("uuid", "123e4567e89b42d3a456426614174000", False),
    ("uuid", "{123e4567-e89b-42d3-a456-426614174000}", False),
    ("uuid", "urn:uuid:123e4567-e89b-42d3-a456-426614174000", False),
    ("uuid", "123e4567-e89b-42d3-a456-426614174000\n", False),
    ("uuid", "123e4567-e89b-42d3-a456-42661417400g", False),
    ("uuid", "123e4567-e89b-42d3-a456_426614174000", False),
    ("uuid", "123e4567-e89b-42d3-a456-４26614174000", False),
    ("datetime", "2024-01-02T03:04:05Z", True),
    ("datetime", "2024-01-02T03:04:05.123456789+05:30", True),
    ("datetime", "2024-01-02T03:04:05.1234567890Z", False),
    ("datetime", "2024-01-02T03:04:05", False),
    ("datetime", "2024-01-02t03:04:05Z", False),
    ("datetime", "2024-01-02T03:04:05z", False),
    ("datetime", "2024-01-02 03:04:05Z", False),
    ("datetime", "2024-01-02T03:04:05+0530", False),
    # The fields must name a real day and time of day: month, day of the month (leap years),
    # hour, minute, second up to a leap second 60, and the zone offset's hours and minutes.
    ("datetime", "2024-99-99T99:99:99Z", False),
    ("datetime", "2024-01-02T99:99:99Z", False),
    ("datetime", "2024-01-02T24:00:00Z", False),
    ("datetime", "2024-01-02T23:60:00Z", False),
    ("datetime", "2024-01-02T23:59:61Z", False),
    ("datetime", "2016-12-31T23:59:60Z", True),
    ("datetime", "2024-02-29T00:00:00-23:59", True),
    ("datetime", "2023-02-29T00:00:00Z", False),
    ("datetime", "2024-01-02T03:04:05+24:00", False),
    ("datetime", "2024-01-02T03:04:05+05:60", False),
    ("datetime", "٢٠٢٤-٠٢-٣٠T00:00:00Z", False),
    ("date", "2024-13-45", False),
    ("date", "2024-13-01", False),
    ("date", "2024-00-10", False),
    ("date", "2024-04-31", False),
    ("date", "2024-04-30", True),
    ("date", "2024-01-00", False),
    ("date", "2024-02-29", True),
    ("date", "2000-02-29", True),
    ("date", "1900-02-29", False),
    ("date", "2023-02-29", False),
    ("date", "2023-12-31", True),
    ("date", "٢٠٢٤-١٣-٠٢", False),
    ("date", "2024-1-02", False),
    ("date", "٢٠٢٤-٠١-٠٢", True),
    ("date", "2024-01-02\n", False),
    ("time", "23:59:59", True),
    ("time", "12:00:00.5", True),
    ("time", "24:00:00", False),
    ("time", "12:60:00", False),
    ("time", "23:59:60", True),
    ("time", "23:59:61", False),
    ("time", "12:00", False),
]


class TestFormatKinds:
    @pytest.mark.parametrize("kind, text, ok", CASES)
    def test_match(self, failure, kind, text, ok):
        assert failure(text, {"type": kind}) == (None if ok else KIND_MESSAGES[kind][1])

    @pytest.mark.parametrize("kind", list(KIND_MESSAGES))
    @pytest.mark.parametrize("value, word", [(None, "null"), (1, "integer"), ([], "array")])
    def test_not_a_string(self, failure, kind, value, word):
        assert failure(value, {"type": kind}) == KIND_MESSAGES[kind][0].format(word)


class TestUuidFromPython:
    """Ids as Python's uuid module makes them, of every version it has, pass both checks."""

    @pytest.mark.parametrize(
        "made",
        [uuid.uuid1(), uuid.uuid3(uuid.NAMESPACE_URL, "x"), uuid.uuid4(), uuid.uuid5(uuid.NAMESPACE_URL, "x"),
         uuid.UUID(int=0), uuid.UUID(int=2**128 - 1),
         # version 7 laid out as the task queue makes its ids: 48 bits of milliseconds first
         uuid.UUID(int=(0x0190A6B23C4D << 80) | (0x7 << 76) | (0x123 << 64) | (0b10 << 62) | 12345)],
    )
    def test_passes(self, failure, made):
        for text in (str(made), str(made).upper()):
            assert failure(text, {"type": "uuid"}) is None
            assert failure(text, {"type": "string", "constraints": {"format": "uuid"}}) is None

    @pytest.mark.parametrize("variant", [0b00, 0b01, 0b11])
    def test_other_variants_fail(self, failure, variant):
        text = str(uuid.UUID(int=(uuid.uuid4().int & ~(0b11 << 62)) | (variant << 62)))
        assert failure(text, {"type": "uuid"}) == "Invalid UUID format"


class TestFormatConstraint:
    @pytest.mark.parametrize("kind, text, ok", CASES)
    def test_match(self, failure, kind, text, ok):
        desc = {"type": "string", "constraints": {"format": kind}}
        assert failure(text, desc) == (None if ok else f"Invalid {CONSTRAINT_NAMES[kind]} format")

    def test_runs_after_length_and_pattern(self, failure):
        desc = {"type": "string", "constraints": {"max_length": 2, "pattern": "^x", "format": "uuid"}}
        assert failure("abc", desc) == (
            "Validation failed:\n- String must be at most 2 characters (got 3)\n"
            "- String does not match pattern: ^x\n- Invalid UUID format"
        )
