// Checks JSON answers against the schemas the OpenAPI document gives them.
// Usage: node ValidateAnswer.js <document> <answers file>; the answers file holds an array
// of {"method", "path" (as documented), "status", "body" (the answer's text)}. Exit status
// 0 when every body parses and matches the schema of its operation's answer.
'use strict';
const fs = require('fs');
const parser = require('@apidevtools/swagger-parser');
const Ajv = require('ajv');

function schemaOf(api, method, path, status) {
  const operation = ((api.paths || {})[path] || {})[method];
  if (!operation) throw new Error(`${method} ${path} is not documented`);
  const answer = (operation.responses || {})[status];
  if (!answer) throw new Error(`${method} ${path} documents no answer ${status}`);
  const type = Object.keys(answer.content || {}).find((t) => t.startsWith('application/json'));
  if (!type) throw new Error(`${method} ${path} documents no JSON answer`);
  const schema = answer.content[type].schema;
  if (!schema || Object.keys(schema).length === 0) throw new Error(`${method} ${path} has no schema`);
  return schema;
}

async function main([file, answersFile]) {
  const api = await parser.dereference(file);
  // The document's schemas are OpenAPI 3.0 ones: "nullable" and "example" are keywords.
  const ajv = new Ajv({ strict: false, allErrors: true });
  const problems = [];
  for (const { method, path, status, body } of JSON.parse(fs.readFileSync(answersFile, 'utf8'))) {
    try {
      const validate = ajv.compile(schemaOf(api, method, path, String(status)));
      if (!validate(JSON.parse(body)))
        problems.push(`${method} ${path}: ${ajv.errorsText(validate.errors)}\n${body}`);
    } catch (error) {
      problems.push(`${method} ${path}: ${error.message}`);
    }
  }
  if (problems.length) throw new Error(problems.join('\n'));
}

main(process.argv.slice(2)).then(
  () => console.log('all match'),
  (error) => {
    console.error(error.message);
    process.exit(1);
  }
);
