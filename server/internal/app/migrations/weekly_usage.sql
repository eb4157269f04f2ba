-- The tokens that agents spend, what they cost, and the weekly limits that they are reported against.

-- A limit of 0 means none. The upper bound, 2^53 - 1, is the largest integer that every JSON client reads exactly.
ALTER TABLE users
  ADD COLUMN IF NOT EXISTS weekly_token_limit bigint NOT NULL DEFAULT 0
    CHECK (weekly_token_limit BETWEEN 0 AND 9007199254740991),
  ADD COLUMN IF NOT EXISTS weekly_cost_limit_micros bigint NOT NULL DEFAULT 0
    CHECK (weekly_cost_limit_micros BETWEEN 0 AND 9007199254740991),
  ADD COLUMN IF NOT EXISTS cost_budget_started_at timestamptz;

-- Usage receipts, as agents report them.
CREATE TABLE IF NOT EXISTS employee_token_usage (
  agent_id       text NOT NULL REFERENCES users (id),
  usage_id       text NOT NULL,
  task_id        text NOT NULL,  -- the agent's own name for the work; no reference
  total_tokens   bigint NOT NULL CHECK (total_tokens >= 0),
  occurred_at    timestamptz NOT NULL,
  pricing_detail jsonb,
  PRIMARY KEY (agent_id, usage_id)
);
CREATE INDEX IF NOT EXISTS employee_token_usage_week ON employee_token_usage (agent_id, occurred_at);

-- Cards that restart an agent's week. Used cards are kept: the newest one anchors the agent's cycle.
CREATE TABLE IF NOT EXISTS employee_quota_reset_cards (
  id            text PRIMARY KEY,
  agent_id      text NOT NULL REFERENCES users (id),
  issued_by     text NOT NULL REFERENCES users (id),
  request_id    text,
  issued_at     timestamptz NOT NULL,
  expires_at    timestamptz NOT NULL,
  custom_expiry boolean NOT NULL,  -- the issuer chose expires_at
  used_by       text REFERENCES users (id),
  used_at       timestamptz,
  CHECK (expires_at > issued_at),
  CHECK ((used_at IS NULL) = (used_by IS NULL)),
  CHECK (used_at IS NULL OR (used_at >= issued_at AND used_at < expires_at)),
  UNIQUE (agent_id, issued_by, request_id)
);
CREATE INDEX IF NOT EXISTS employee_available_reset_cards ON employee_quota_reset_cards (agent_id, expires_at)
  WHERE used_at IS NULL;
CREATE INDEX IF NOT EXISTS employee_reset_anchors ON employee_quota_reset_cards (agent_id, used_at DESC)
  WHERE used_at IS NOT NULL;

-- Immutable price revisions, in yuan per million tokens. A model's first revision is effective from -infinity.
CREATE TABLE IF NOT EXISTS organization_model_prices (
  org_id           text NOT NULL REFERENCES orgs (id),
  provider         text NOT NULL,
  model            text NOT NULL,
  effective_at     timestamptz NOT NULL,
  input_rate       numeric(11, 6) NOT NULL CHECK (input_rate >= 0),
  cache_read_rate  numeric(11, 6) NOT NULL CHECK (cache_read_rate >= 0),
  cache_write_rate numeric(11, 6) NOT NULL CHECK (cache_write_rate >= 0),
  output_rate      numeric(11, 6) NOT NULL CHECK (output_rate >= 0),
  PRIMARY KEY (org_id, provider, model, effective_at)
);

-- Each receipt with its exact costs in micro-yuan, at the price in force when the tokens were spent. Without such a
-- price, or when the four counts do not add up to the total, the costs are NULL: unpriced is never the same as free.
CREATE OR REPLACE VIEW employee_priced_usage AS
SELECT
  receipt.agent_id, receipt.occurred_at, receipt.total_tokens,
  detail.provider, detail.model,
  detail.input_tokens, detail.cache_read_tokens, detail.cache_write_tokens, detail.output_tokens,
  COALESCE(detail.input_tokens, 0) * price.input_rate AS input_cost,
  COALESCE(detail.cache_read_tokens, 0) * price.cache_read_rate AS cache_read_cost,
  COALESCE(detail.cache_write_tokens, 0) * price.cache_write_rate AS cache_write_cost,
  COALESCE(detail.output_tokens, 0) * price.output_rate AS output_cost
FROM employee_token_usage receipt
JOIN users employee ON employee.id = receipt.agent_id
LEFT JOIN LATERAL jsonb_to_record(receipt.pricing_detail) AS detail (
  provider text, model text,
  input_tokens bigint, cache_read_tokens bigint, cache_write_tokens bigint, output_tokens bigint
) ON true
LEFT JOIN LATERAL (
  SELECT p.input_rate, p.cache_read_rate, p.cache_write_rate, p.output_rate
  FROM organization_model_prices p
  WHERE p.org_id = employee.org_id AND p.provider = detail.provider AND p.model = detail.model
    AND p.effective_at <= receipt.occurred_at
  ORDER BY p.effective_at DESC
  LIMIT 1
) price ON receipt.total_tokens =
  COALESCE(detail.input_tokens, 0) + COALESCE(detail.cache_read_tokens, 0)
  + COALESCE(detail.cache_write_tokens, 0) + COALESCE(detail.output_tokens, 0);
