// Checks the console's operation table against the contract tools: every input box example
// validates against the operation's schema (ajv) and against the definition orvel-schemas
// prints for the input type, and orvel-codec (the contract's reader) reads it as that type.
// The page's own check of an input (schema_check.js) agrees with ajv on each example and on
// inputs spoiled from it, and names the member that spoils them.
//   node check_console_ops.js <ops.js> <orvel-schemas> <orvel-codec> <third_party dir>
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const [opsFile, schemasBin, codecBin, thirdParty] = process.argv.slice(2);
const Ajv2020 = require(path.join(thirdParty, 'node_modules/ajv/dist/2020')).default;

let failures = 0;
function fail(message) {
  failures += 1;
  console.error('FAIL: ' + message);
}

const sandbox = { globalThis: {} };
sandbox.globalThis = sandbox;
vm.runInNewContext(fs.readFileSync(opsFile, 'utf8'), sandbox);
vm.runInNewContext(fs.readFileSync(path.join(__dirname, '../ui/schema_check.js'), 'utf8'), sandbox);
const ops = sandbox.orvelOps;
const pageCheck = sandbox.orvelSchemaCheck;
if (!Array.isArray(ops) || ops.length === 0) {
  console.error('FAIL: no operations in ' + opsFile);
  process.exit(1);
}

const schemas = spawnSync(schemasBin, [], { encoding: 'utf8', maxBuffer: 1 << 30 });
if (schemas.status !== 0) {
  console.error(schemas.stderr);
  process.exit(1);
}
const doc = JSON.parse(schemas.stdout);
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
ajv.addSchema(doc, 'contract');

// The table: sorted unique names, each with a kind, a schema and an example.
const names = ops.map((op) => op.name);
const sorted = [...names].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
if (JSON.stringify(names) !== JSON.stringify(sorted)) fail('names are not in byte order');
if (new Set(names).size !== names.length) fail('a name appears twice');
for (const op of ops) {
  if (!['query', 'command', 'stream'].includes(op.kind)) fail(op.name + ': kind ' + op.kind);
}

const codecRuns = [];
for (const op of ops) {
  let validate;
  try {
    validate = new Ajv2020({ strict: false, validateFormats: false }).compile(op.schema);
  } catch (e) {
    fail(op.name + ': schema does not compile: ' + e.message);
    continue;
  }
  if (!validate(op.example)) {
    fail(op.name + ': example ' + JSON.stringify(op.example) + ' ' + JSON.stringify(validate.errors));
  }
  // Published input types: the definition orvel-schemas prints takes the example too.
  if (doc.$defs[op.input]) {
    const published = ajv.getSchema('contract#/$defs/' + op.input);
    if (!published(op.example)) {
      fail(op.name + ': orvel-schemas ' + op.input + ' refuses ' + JSON.stringify(op.example));
    }
    codecRuns.push({ op, args: [op.input], input: JSON.stringify(op.example) });
  }
}

// Inputs spoiled from an example one member at a time: the member named, the input.
function spoiled(example) {
  const out = [['', 5], ['noSuchField', Object.assign({ noSuchField: 1 }, example)]];
  if (example === null || typeof example !== 'object' || Array.isArray(example)) return out;
  for (const [key, value] of Object.entries(example)) {
    const without = Object.assign({}, example);
    delete without[key];
    out.push([key, without]);
    const wrong = typeof value === 'string' ? 5 : 'x';
    out.push([key, Object.assign({}, example, { [key]: wrong })]);
  }
  return out;
}
for (const op of ops) {
  let validate;
  try {
    validate = new Ajv2020({ strict: false, validateFormats: false }).compile(op.schema);
  } catch (e) {
    continue;  // said above
  }
  const found = pageCheck(op.schema, op.example);
  if (found) fail(op.name + ': the page refuses its example: ' + JSON.stringify(found));
  for (const [member, input] of spoiled(op.example)) {
    const refused = pageCheck(op.schema, input);
    const valid = validate(input);
    const what = op.name + ' ' + JSON.stringify(input);
    if (valid && refused) {
      fail(what + ': the page refuses what the schema takes: ' + JSON.stringify(refused));
    }
    if (!valid && !refused) fail(what + ': the page takes what the schema refuses');
    if (refused && !valid && member && !(refused.field === member ||
        refused.field.startsWith(member + '.') || refused.field.startsWith(member + '['))) {
      fail(what + ': the page names ' + JSON.stringify(refused.field) + ', not ' + member);
    }
  }
}

// The contract's reader, as the operation reads its input.
const input = codecRuns.map((r) => JSON.stringify({ args: r.args, input: r.input }) + '\n').join('');
const codec = spawnSync(codecBin, ['--batch'], { input, encoding: 'utf8', maxBuffer: 1 << 30 });
const answers = codec.stdout.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
if (codec.status !== 0 || answers.length !== codecRuns.length) {
  fail('orvel-codec --batch: exit ' + codec.status + ', ' + answers.length + ' answers');
} else {
  codecRuns.forEach((r, i) => {
    if (answers[i].status !== 0) fail(r.op.name + ': orvel-codec ' + r.op.input + ': ' + answers[i].stdout);
  });
}

// What the main window may call, and what it may not.
for (const name of ['thread.list', 'settings.patch', 'mcpClient.create', 'approval.decide',
                    'approval.list', 'account.connect', 'llm.setKey', 'message.body']) {
  if (!names.includes(name)) fail('missing ' + name);
}
if (names.includes('attachment.get')) fail('attachment.get is for MCP clients only');

if (failures) {
  console.error(failures + ' failures');
  process.exit(1);
}
console.log(ops.length + ' operations; ' + codecRuns.length + ' examples read by orvel-codec');
