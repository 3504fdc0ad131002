#!/usr/bin/python3
"""A client of the typed settings dictionary written against rest-api.yaml's schemas:
reads the camera's exposure, sets it to a new value and reads it back, checking every
request and reply against the document's schemas (standard library and PyYAML only).

Usage: SettingsClient.py <rest-api.yaml> <base URL> <new exposure>
Prints "exposure <old> -> <new>" and exits with 0 when every check held."""

import json
import sys
import urllib.request

import yaml


class SchemaError(Exception):
    pass


class Schemas:
    def __init__(self, document):
        self.document = document

    def resolve(self, schema):
        while "$ref" in schema:
            node = self.document
            for part in schema["$ref"].lstrip("#/").split("/"):
                node = node[part]
            schema = node
        return schema

    def check(self, value, schema, where="$"):
        schema = self.resolve(schema)
        if value is None:
            if schema.get("nullable") or not {"type", "oneOf", "anyOf"} & schema.keys():
                return
            raise SchemaError(f"{where}: null where {schema.get('type')} is expected")
        if "oneOf" in schema:
            matches = 0
            for option in schema["oneOf"]:
                try:
                    self.check(value, option, where)
                    matches += 1
                except SchemaError:
                    pass
            if matches != 1:
                raise SchemaError(f"{where}: {value!r} matches {matches} of the oneOf schemas")
            return
        if "anyOf" in schema:
            for option in schema["anyOf"]:
                try:
                    self.check(value, option, where)
                    break
                except SchemaError:
                    pass
            else:
                raise SchemaError(f"{where}: {value!r} matches none of the anyOf schemas")
            return
        kind = schema.get("type")
        kinds = {
            "object": dict,
            "array": list,
            "string": str,
            "boolean": bool,
            "integer": int,
            "number": (int, float),
        }
        if kind is not None:
            if kind in ("integer", "number") and isinstance(value, bool):
                raise SchemaError(f"{where}: {value!r} is no {kind}")
            if not isinstance(value, kinds[kind]):
                raise SchemaError(f"{where}: {value!r} is no {kind}")
        if "enum" in schema and value not in schema["enum"]:
            raise SchemaError(f"{where}: {value!r} is not one of {schema['enum']}")
        if isinstance(value, dict):
            for name in schema.get("required", []):
                if name not in value:
                    raise SchemaError(f"{where}: '{name}' is missing")
            if "maxProperties" in schema and len(value) > schema["maxProperties"]:
                raise SchemaError(f"{where}: too many members")
            properties = schema.get("properties", {})
            extra = schema.get("additionalProperties", True)
            for name, member in value.items():
                if name in properties:
                    self.check(member, properties[name], f"{where}.{name}")
                elif isinstance(extra, dict):
                    self.check(member, extra, f"{where}.{name}")
                elif extra is False:
                    raise SchemaError(f"{where}: unexpected member '{name}'")


class SettingsClient:
    def __init__(self, document, base):
        self.schemas = Schemas(document)
        self.paths = document["paths"]
        self.base = base

    def post(self, path, body):
        operation = self.paths[path]["post"]
        self.schemas.check(body, operation["requestBody"]["content"]["application/json"]["schema"], path + " request")
        request = urllib.request.Request(
            self.base + path, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"}
        )
        with urllib.request.urlopen(request, timeout=30) as answer:
            status = answer.status
            reply = json.loads(answer.read().decode())
        if str(status) not in operation["responses"]:
            raise SchemaError(f"{path}: status {status} is not documented")
        self.schemas.check(reply, operation["responses"][str(status)]["content"]["application/json"]["schema"],
                           path + " reply")
        return reply

    def exposure(self):
        entry = self.post("/GetSetting", {"camera": {"exposure": {}}})["camera"]["exposure"]
        self.schemas.check(entry, {"$ref": "#/components/schemas/IntEntry"}, "exposure entry")
        return entry

    def set_exposure(self, value):
        return self.post("/SetSetting", {"camera": {"exposure": value}})["camera"]["exposure"]


def main():
    document_path, base, wanted = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(document_path, encoding="utf-8") as file:
        document = yaml.safe_load(file)
    client = SettingsClient(document, base)
    before = client.exposure()
    if not before["writable"] or not before["min"] <= wanted <= before["max"]:
        raise SchemaError(f"exposure {wanted} cannot be set: {before}")
    taken = client.set_exposure(wanted)
    if taken != {"value": wanted}:
        raise SchemaError(f"SetSetting answered {taken}")
    after = client.exposure()
    if after["value"] != wanted:
        raise SchemaError(f"GetSetting reads {after['value']} after setting {wanted}")
    print(f"exposure {before['value']} -> {after['value']}")


if __name__ == "__main__":
    try:
        main()
    except (SchemaError, OSError, KeyError, ValueError) as error:
        print(f"FAILED: {error}")
        sys.exit(1)
