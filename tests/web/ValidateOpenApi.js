// Validates an OpenAPI 3 document with a real validator, then checks what the schema alone
// does not: every "{name}" of a path is declared as a required path parameter of each of
// its operations, and no operation declares a path parameter its path does not name.
// Usage: node ValidateOpenApi.js <document>; exit status 0 when the document is valid.
'use strict';
const parser = require('@apidevtools/swagger-parser');

const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

async function main(file) {
  const api = await parser.validate(file);
  if (!/^3\./.test(String(api.openapi))) throw new Error('not an OpenAPI 3 document: ' + api.openapi);
  const problems = [];
  for (const [path, item] of Object.entries(api.paths || {})) {
    const named = new Set([...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]));
    for (const method of methods) {
      const operation = item[method];
      if (!operation) continue;
      const declared = [...(item.parameters || []), ...(operation.parameters || [])].filter((p) => p.in === 'path');
      const names = new Set(declared.map((p) => p.name));
      for (const name of named)
        if (!names.has(name)) problems.push(`${method} ${path}: path parameter "${name}" not declared`);
      for (const p of declared) {
        if (!named.has(p.name)) problems.push(`${method} ${path}: "${p.name}" is not in the path`);
        if (p.required !== true) problems.push(`${method} ${path}: "${p.name}" must be required`);
      }
      if (!operation.responses || Object.keys(operation.responses).length === 0)
        problems.push(`${method} ${path}: no responses`);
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
