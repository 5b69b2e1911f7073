"""The JSON Schemas the agents send with their structured requests, written out by hand, and
valid answers to them: the oracle side of the structured-output tests."""

VERDICT = {
    "type": "object",
    "required": ["verdict"],
    "properties": {
        "verdict": {"type": "string", "enum": ["approved", "needs_revision", "rejected"]},
        "issues": {"type": "array", "items": {
            "type": "object",
            "required": ["severity", "description", "suggestion"],
            "properties": {
                "severity": {"type": "string", "enum": ["high", "medium", "low"]},
                "description": {"type": "string"},
                "suggestion": {"type": "string"},
                "location": {"type": "string"},
            },
            "additionalProperties": False,
        }},
        "reason": {"type": "string"},
    },
}

REFERENCE_CONTEXT = {
    "type": "object",
    "required": ["specs", "contradictions"],
    "properties": {
        "specs": {"type": "array", "items": {
            "type": "object",
            "required": ["spec_id", "spec_group", "relevance", "key_requirements"],
            "properties": {
                "spec_id": {"type": "string"},
                "spec_group": {"type": "string"},
                "relevance": {"type": "string", "enum": ["high", "medium", "low"]},
                "key_requirements": {"type": "array", "items": {"type": "string"}},
            },
            "additionalProperties": False,
        }},
        "contradictions": {"type": "array", "items": {
            "type": "object",
            "required": ["spec_id", "requirement", "conflict", "resolution"],
            "properties": {k: {"type": "string"} for k in ("spec_id", "requirement", "conflict", "resolution")},
            "additionalProperties": False,
        }},
    },
    "additionalProperties": False,
}

_strings = {"type": "array", "items": {"type": "string"}}
RESTRUCTURE = {
    "type": "object",
    "required": ["type"],
    "properties": {
        "type": {"type": "string", "enum": ["need_clarification", "create_issues"]},
        "questions": {"type": "array", "items": {
            "type": "object",
            "required": ["id", "question", "why", "suggestions"],
            "properties": {"id": {"type": "string"}, "question": {"type": "string"}, "why": {"type": "string"},
                           "suggestions": _strings},
            "additionalProperties": False,
        }},
        "issues": {"type": "array", "items": {
            "type": "object",
            "required": ["title", "description", "issue_type", "priority", "labels", "acceptance_criteria",
                         "depends_on", "scope"],
            "properties": {
                "title": {"type": "string"}, "description": {"type": "string"}, "issue_type": {"type": "string"},
                "priority": {"type": "string", "enum": ["P0", "P1", "P2", "P3"]},
                "labels": _strings, "acceptance_criteria": _strings, "depends_on": _strings,
                "scope": {"type": "string", "enum": ["small", "medium", "large"]},
            },
            "additionalProperties": False,
        }},
        "summary": {"type": "string"},
    },
}

ISSUE = {"severity": "high", "description": "Uses prose", "suggestion": "Use a schema", "location": "L1"}
ENTRY = {"spec_id": "auth/login", "spec_group": "auth", "relevance": "high", "key_requirements": ["2FA", "rate limit"]}
CONTRADICTION = {"spec_id": "auth/login", "requirement": "sessions", "conflict": "stateless", "resolution": "tokens"}
CONTEXT = {"specs": [ENTRY], "contradictions": [CONTRADICTION]}
