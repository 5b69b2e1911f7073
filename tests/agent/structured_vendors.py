"""Per vendor: a scripted structured answer, a plain-text answer, what the request carries for
structured output, and the texts of its user messages (the retry feedback among them)."""
import json

from fake_vendor import claude_reply, gemini_reply, json_reply, openai_reply

from vorka._agent import ClaudeProvider, GeminiProvider, OpenAIProvider

TOOL_DESCRIPTION = ("Extract structured data matching the required schema. You MUST call this tool with the "
                    "extracted data.")


class Claude:
    name = "anthropic"

    @staticmethod
    def provider(fake, model=None):
        return ClaudeProvider("k", default_model=model, base_url=fake.base)

    @staticmethod
    def answer(obj, before=None):
        content = [{"type": "text", "text": before}] if before else []
        content.append({"type": "tool_use", "id": "toolu_1", "name": "__structured_output", "input": obj})
        return json_reply(claude_reply(content=content, stop_reason="tool_use"))

    @staticmethod
    def text(t):
        return json_reply(claude_reply(text=t))

    @staticmethod
    def structured(body):
        """The schema the request asks for, after checking the form."""
        tool = body["tools"][-1]
        assert list(tool) == ["name", "description", "input_schema"]
        assert tool["name"] == "__structured_output" and tool["description"] == TOOL_DESCRIPTION
        assert body["tool_choice"] == {"type": "tool", "name": "__structured_output"}
        return tool["input_schema"]

    @staticmethod
    def system(body):
        return body["system"]

    @staticmethod
    def users(body):
        return [m["content"] if isinstance(m["content"], str) else m["content"][0]["text"]
                for m in body["messages"] if m["role"] == "user"]

    @staticmethod
    def model(seen):
        return seen.json["model"]

    @staticmethod
    def settings(body):
        return body["temperature"], body["max_tokens"]


class OpenAI:
    name = "openai"

    @staticmethod
    def provider(fake, model=None):
        return OpenAIProvider("k", default_model=model, base_url=fake.base)

    @staticmethod
    def answer(obj):
        return json_reply(openai_reply(text=json.dumps(obj, indent=2)))

    @staticmethod
    def text(t):
        return json_reply(openai_reply(text=t))

    @staticmethod
    def structured(body):
        rf = body["response_format"]
        assert list(rf) == ["type", "json_schema"] and rf["type"] == "json_schema"
        assert list(rf["json_schema"]) == ["name", "strict", "schema"]
        assert rf["json_schema"]["name"] == "structured_output" and rf["json_schema"]["strict"] is True
        assert "tools" not in body
        return rf["json_schema"]["schema"]

    @staticmethod
    def system(body):
        return body["messages"][0]["content"]

    @staticmethod
    def users(body):
        return [m["content"] for m in body["messages"] if m["role"] == "user"]

    @staticmethod
    def model(seen):
        return seen.json["model"]

    @staticmethod
    def settings(body):
        return body["temperature"], body["max_tokens"]


class Gemini:
    name = "google"

    @staticmethod
    def provider(fake, model=None):
        return GeminiProvider("k", default_model=model, base_url=fake.base)

    @staticmethod
    def answer(obj):
        return json_reply(gemini_reply(parts=[{"text": json.dumps(obj)}]))

    @staticmethod
    def text(t):
        return json_reply(gemini_reply(parts=[{"text": t}]))

    @staticmethod
    def structured(body):
        config = body["generationConfig"]
        assert config["responseMimeType"] == "application/json"
        assert "tools" not in body
        return config["responseSchema"]

    @staticmethod
    def system(body):
        return body["systemInstruction"]["parts"][0]["text"]

    @staticmethod
    def users(body):
        return [c["parts"][0]["text"] for c in body["contents"] if c["role"] == "user"]

    @staticmethod
    def model(seen):
        return seen.path.split("/models/")[1].split(":")[0]

    @staticmethod
    def settings(body):
        config = body["generationConfig"]
        return config["temperature"], config["maxOutputTokens"]


VENDORS = [Claude, OpenAI, Gemini]

RETRY = ("Your previous response had a validation error: {}. Please fix and try again. The output must conform to "
         "the JSON schema.")
