// Name/value rows (query, headers, form fields, variables): an enable box, the key, the
// value, optional extras and a remove button. The last line is always blank; typing in
// it adds a row.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { Trash2 } from "lucide-preact";
import { IconButton } from "../../components";
import { t } from "../../i18n";
import { newId, type Row } from "./model";

export interface RowsTableProps<R extends Row> {
  rows: R[];
  onChange: (rows: R[]) => void;
  /** A new row with the given id (the blank line's id, so focus stays in place). */
  make: (id: string) => R;
  /** The accessible name of the table. */
  label: string;
  keyLabel?: string;
  valueLabel?: string;
  /** Replaces the value cell. */
  renderValue?: (row: R, update: (patch: Partial<R>) => void, blank: boolean) => ComponentChildren;
  /** Extra cells after the value. */
  renderExtra?: (row: R, update: (patch: Partial<R>) => void, blank: boolean) => ComponentChildren;
  /** A problem shown under the row. */
  problem?: (row: R) => string | null;
  /** A remark shown under the row when it has no problem (how the row is sent). */
  note?: (row: R) => string | null;
  valueType?: (row: R) => "text" | "password";
}

export function RowsTable<R extends Row>(props: RowsTableProps<R>) {
  const { rows, onChange, make, label, renderValue, renderExtra, problem, note, valueType } = props;
  const blankId = useRef(newId());
  const blank = make(blankId.current);
  const keyLabel = props.keyLabel ?? t("名称");
  const valueLabel = props.valueLabel ?? t("值");

  const update = (row: R, patch: Partial<R>, isBlank: boolean) => {
    if (isBlank) {
      blankId.current = newId();
      onChange([...rows, { ...row, ...patch }]);
    } else {
      onChange(rows.map((r) => (r.id === row.id ? { ...r, ...patch } : r)));
    }
  };

  const line = (row: R, isBlank: boolean, index: number) => {
    const up = (patch: Partial<R>) => update(row, patch, isBlank);
    const issue = !isBlank && problem ? problem(row) : null;
    const remark = !isBlank && !issue && note ? note(row) : null;
    const n = index + 1;
    return (
      <div class={`rows-line${row.enabled ? "" : " is-disabled"}${isBlank ? " is-blank" : ""}${issue ? " has-problem" : ""}`} role="row" key={row.id}>
        <span class="rows-cell rows-check" role="cell">
          {!isBlank && (
            <input
              type="checkbox"
              checked={row.enabled}
              aria-label={t("启用第 {0} 行", n)}
              title={row.enabled ? t("已启用") : t("已停用")}
              onChange={(e) => up({ enabled: (e.target as HTMLInputElement).checked } as Partial<R>)}
            />
          )}
        </span>
        <span class="rows-cell" role="cell">
          <input
            class="field rows-input mono"
            value={row.key}
            placeholder={isBlank ? t("添加{0}", keyLabel) : keyLabel}
            aria-label={isBlank ? t("新行的{0}", keyLabel) : t("第 {0} 行的{1}", n, keyLabel)}
            aria-invalid={issue ? true : undefined}
            spellcheck={false}
            onInput={(e) => up({ key: (e.target as HTMLInputElement).value } as Partial<R>)}
          />
        </span>
        <span class="rows-cell" role="cell">
          {renderValue ? (
            renderValue(row, up, isBlank)
          ) : (
            <input
              class="field rows-input mono"
              type={(valueType?.(row) ?? "text") as "text"}
              value={row.value}
              placeholder={valueLabel}
              aria-label={isBlank ? t("新行的{0}", valueLabel) : t("第 {0} 行的{1}", n, valueLabel)}
              spellcheck={false}
              onInput={(e) => up({ value: (e.target as HTMLInputElement).value } as Partial<R>)}
            />
          )}
        </span>
        {renderExtra && (
          <span class="rows-cell rows-extra" role="cell">
            {renderExtra(row, up, isBlank)}
          </span>
        )}
        <span class="rows-cell rows-remove" role="cell">
          {!isBlank && (
            <IconButton
              size="sm"
              label={t("删除第 {0} 行", n)}
              icon={<Trash2 size={14} />}
              onClick={() => onChange(rows.filter((r) => r.id !== row.id))}
            />
          )}
        </span>
        {issue && (
          <span class="rows-problem" role="cell">
            <span role="alert">{issue}</span>
          </span>
        )}
        {remark && (
          <span class="rows-note" role="cell">
            {remark}
          </span>
        )}
      </div>
    );
  };

  return (
    <div class={`rows-table${renderExtra ? " has-extra" : ""}`} role="table" aria-label={label}>
      {rows.map((r, i) => line(r, false, i))}
      {line(blank, true, rows.length)}
    </div>
  );
}
