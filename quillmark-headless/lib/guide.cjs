'use strict';
// The operation vocabulary, so a model can learn what `docs apply`, `sheet apply` and `slides apply`
// accept. Each domain's module keeps its own GUIDE next to the code that carries the operations out:
//   {summary, topics: {name: {summary, text?, ops?: {op: {summary, fields, example}}}}}
const {fail} = require('./common.cjs');

const DOMAINS = {docs: './docs.cjs', sheets: './sheet.cjs', slides: './slides.cjs'};

function guide({positionals, flags}) {
  const domain = String(positionals[0] || '').trim();
  if (!DOMAINS[domain]) fail('invalid_argument', `guide needs a domain: docs, sheets or slides, got "${domain}"`);
  const book = require(DOMAINS[domain]).GUIDE;
  const topic = String(positionals[1] || '').trim();
  const ops = {};
  for (const [topicName, t] of Object.entries(book.topics)) {
    for (const [op, entry] of Object.entries(t.ops || {})) ops[op] = {topic: topicName, ...entry};
  }
  if (flags.index) {
    return {
      domain,
      summary: book.summary,
      topics: Object.entries(book.topics).map(([name, t]) => ({name, summary: t.summary, ops: Object.keys(t.ops || {})})),
    };
  }
  if (!topic) {
    return {
      domain,
      summary: book.summary,
      topics: Object.entries(book.topics).map(([name, t]) => ({name, summary: t.summary, ...(t.text ? {text: t.text} : {})})),
      ops: Object.entries(ops).map(([name, o]) => ({name, topic: o.topic, summary: o.summary})),
    };
  }
  if (book.topics[topic]) return {domain, topic, ...book.topics[topic]};
  if (ops[topic]) return {domain, op: topic, ...ops[topic]};
  return fail('unknown_topic', `no ${domain} topic or operation "${topic}"; topics: ${Object.keys(book.topics).join(', ')}; operations: ${Object.keys(ops).join(', ')}`);
}

module.exports = {guide};
