// Labels, dates and money, as they are shown and typed.

const MICROS_PER_YUAN = 1000000n;
const YUAN_DECIMALS = 6;

/** The label that a table gives a value, or the value itself. */
function labelOf(labels, value) {
  return Object.hasOwn(labels, value) ? labels[value] : value;
}

function formatDate(text, timeZone) {
  return text ? new Date(text).toLocaleString("zh-CN", { hourCycle: "h23", timeZone }) : "—";
}

function formatCount(count) {
  return count.toLocaleString("zh-CN");
}

/** Whole micro-yuan as yuan without trailing zeros. Integer arithmetic keeps every digit exact. */
function formatYuan(micros) {
  const whole = BigInt(micros) / MICROS_PER_YUAN;
  const fraction = String(BigInt(micros) % MICROS_PER_YUAN).padStart(YUAN_DECIMALS, "0").replace(/0+$/, "");
  return fraction ? `${whole}.${fraction}` : String(whole);
}

/** Decimal yuan as whole micro-yuan. The label names the field in a refusal. */
function parseYuan(text, label) {
  const match = /^(\d+)(?:\.(\d{1,6}))?$/.exec(text);
  if (!match) throw new Error(`${label}须为非负金额，最多六位小数`);
  const [, whole, fraction = ""] = match;
  const micros = BigInt(whole) * MICROS_PER_YUAN + BigInt(fraction.padEnd(YUAN_DECIMALS, "0"));
  if (micros > Number.MAX_SAFE_INTEGER) throw new Error(`${label}超出可设置范围`);
  return Number(micros);
}
