// Validates an OpenAPI 3 document with a real validator, then checks what the schema alone
// does not:
//   - every "{name}" of a path is declared as a required path parameter of each of its
//     operations, and no operation declares a path parameter its path does not name;
//   - every operation has a summary and names its answers; a success answer (2xx) carries
//     content, unless every answer the operation names is a refusal (4xx);
//   - every request body and every answer's content gives each media type a schema, and a
//     JSON request body's schema names its fields (properties, a composition or
//     additionalProperties), so that a reader knows what to send;
//   - every example (of a media type, a parameter or a schema) is valid against the schema
//     it stands beside.
// Usage: node ValidateOpenApi.js <document>; exit status 0 when the document is valid.
'use strict';
const parser = require('@apidevtools/swagger-parser');
const Ajv = require('ajv');

const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// The JSON Schema form of an OpenAPI 3.0 schema: "nullable" becomes a type that admits
// null; the keywords JSON Schema does not know are left out.
function ToJsonSchema(schema, seen = new Map()) {
  if (Array.isArray(schema)) return schema.map((item) => ToJsonSchema(item, seen));
  if (!schema || typeof schema !== 'object') return schema;
  if (seen.has(schema)) return seen.get(schema);
  const out = {};
  seen.set(schema, out);
  for (const [key, value] of Object.entries(schema)) {
    if (['nullable', 'example', 'discriminator', 'xml', 'externalDocs', 'deprecated'].includes(key)) continue;
    if (key === 'properties' || key === 'patternProperties') {
      out[key] = {};
      for (const [name, property] of Object.entries(value)) out[key][name] = ToJsonSchema(property, seen);
    } else if (typeof value === 'object' && value !== null && key !== 'enum' && key !== 'required') {
      out[key] = ToJsonSchema(value, seen);
    } else {
      out[key] = value;
    }
  }
  if (schema.nullable === true) {
    if (typeof out.type === 'string') out.type = [out.type, 'null'];
    else if (!out.type) return { anyOf: [out, { type: 'null' }] };
    if (Array.isArray(out.enum) && !out.enum.includes(null)) out.enum = [...out.enum, null];
  }
  return out;
}

function NamesItsFields(schema) {
  if (!schema || typeof schema !== 'object') return false;
  if (schema.type !== undefined && schema.type !== 'object') return true;
  return (
    schema.properties !== undefined ||
    schema.additionalProperties !== undefined ||
    schema.oneOf !== undefined ||
    schema.anyOf !== undefined ||
    schema.allOf !== undefined ||
    schema.maxProperties === 0
  );
}

async function main(file) {
  // The dereferenced document: every $ref is replaced by what it points to.
  const api = await parser.validate(file);
  if (!/^3\./.test(String(api.openapi))) throw new Error('not an OpenAPI 3 document: ' + api.openapi);
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
  const problems = [];
  const checkExample = (where, schema, example) => {
    if (example === undefined || !schema) return;
    let validate;
    try {
      validate = ajv.compile(ToJsonSchema(schema));
    } catch (error) {
      problems.push(`${where}: schema does not compile: ${error.message}`);
      return;
    }
    if (!validate(example))
      problems.push(`${where}: example does not fit its schema: ${ajv.errorsText(validate.errors)}`);
  };
  const checkContent = (where, content, isRequest) => {
    for (const [type, media] of Object.entries(content || {})) {
      if (!media.schema) {
        problems.push(`${where} ${type}: no schema`);
        continue;
      }
      if (isRequest && /json/.test(type) && !NamesItsFields(media.schema))
        problems.push(`${where} ${type}: the schema names no fields`);
      checkExample(`${where} ${type}`, media.schema, media.example);
      checkExample(`${where} ${type} (schema)`, media.schema, media.schema.example);
      for (const [name, example] of Object.entries(media.examples || {}))
        checkExample(`${where} ${type} example "${name}"`, media.schema, example.value);
    }
  };
  for (const [path, item] of Object.entries(api.paths || {})) {
    const named = new Set([...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]));
    for (const method of methods) {
      const operation = item[method];
      if (!operation) continue;
      const where = `${method} ${path}`;
      const parameters = [...(item.parameters || []), ...(operation.parameters || [])];
      const declared = parameters.filter((p) => p.in === 'path');
      const names = new Set(declared.map((p) => p.name));
      for (const name of named) if (!names.has(name)) problems.push(`${where}: path parameter "${name}" not declared`);
      for (const p of declared) {
        if (!named.has(p.name)) problems.push(`${where}: "${p.name}" is not in the path`);
        if (p.required !== true) problems.push(`${where}: "${p.name}" must be required`);
      }
      for (const p of parameters) {
        checkExample(`${where} parameter "${p.name}"`, p.schema, p.example);
        if (p.schema) checkExample(`${where} parameter "${p.name}" (schema)`, p.schema, p.schema.example);
      }
      if (!operation.summary || !String(operation.summary).trim()) problems.push(`${where}: no summary`);
      const answers = Object.entries(operation.responses || {});
      if (answers.length === 0) {
        problems.push(`${where}: no responses`);
        continue;
      }
      const refusedOnly = answers.every(([code]) => /^4/.test(code));
      if (!refusedOnly && !answers.some(([code]) => /^[23]/.test(code)))
        problems.push(`${where}: no success answer`);
      for (const [code, answer] of answers) {
        if (/^2/.test(code) && code !== '204' && !answer.content) problems.push(`${where} ${code}: no content`);
        checkContent(`${where} ${code}`, answer.content, false);
      }
      if (operation.requestBody) {
        if (!operation.requestBody.content || Object.keys(operation.requestBody.content).length === 0)
          problems.push(`${where}: request body without content`);
        checkContent(`${where} request body`, operation.requestBody.content, true);
      }
    }
  }
  if (problems.length) throw new Error(problems.join('\n'));
}

main(process.argv[2]).then(
  () => console.log('valid'),
  (error) => {
    console.error(error.message);
    process.exit(1);
  }
);
