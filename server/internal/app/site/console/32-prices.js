// The organisation's model prices, in yuan per million tokens.

const MAX_RATE_MICROS = 99999999999;

VIEWS.set("prices", {
  label: "模型价格",
  list: (after) => read(pricesPath(), { after }),
  row: priceRow,
  actions: () => [button("添加模型价格", () => openPriceForm(null), "primary")],
});

function pricesPath() {
  return route`/management/organizations/${scopeId()}/model-prices`;
}

/** A rate as the server takes it and the page shows it: without leading or trailing zeros. */
function normalRate(text, label) {
  const micros = parseYuan(text, label);
  if (micros > MAX_RATE_MICROS) throw new Error(`${label}单价不得超过 99999.999999 元`);
  return formatYuan(micros);
}

function priceRow(price) {
  const rates = TOKEN_KINDS.map(([kind, label]) => `${label} ${normalRate(price[`${kind}_rate`], label)} 元`);
  return {
    title: `${price.provider} · ${price.model}`,
    lines: [`${rates.join(" · ")} / 百万 Token`],
    buttons: [button("调整价格", () => openPriceForm(price))],
  };
}

/** Adjusts the given price, or adds one when there is none. */
function openPriceForm(price) {
  const keyField = (name, label) => field(name, label, { value: price?.[name], maxLength: 256, readOnly: !!price });
  const rateField = ([kind, label]) => {
    const value = price ? normalRate(price[`${kind}_rate`], label) : "";
    return field(`${kind}_rate`, `${label}（元 / 百万 Token）`, { value, inputMode: "decimal" });
  };
  openForm({
    title: price ? "调整模型价格" : "添加模型价格",
    description: price
      ? "新价格从保存时起生效，此前的用量仍按原价计算。"
      : "服务商和模型标识须与员工上报的完全一致。首次定价也适用于该模型此前的用量。",
    fields: [keyField("provider", "服务商"), keyField("model", "模型标识"), ...TOKEN_KINDS.map(rateField)],
    submit(values) {
      if (!values.provider || !values.model) throw new Error("请填写服务商和模型标识");
      const body = { provider: values.provider, model: values.model };
      for (const [kind, label] of TOKEN_KINDS) body[`${kind}_rate`] = normalRate(values[`${kind}_rate`], label);
      return request("PUT", pricesPath(), body);
    },
  });
}
