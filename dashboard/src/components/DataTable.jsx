// A table with sortable columns, an optional text filter and optional pages.
//
// columns: [{ key, header, sortValue?(row), render(row) }]; a column with a
// sort value sorts on a click of its header (ascending, then descending) and
// takes part in the filter, which keeps the rows where any such value, as
// text, contains the filter text ignoring case. Changing `filter` or
// `pageKey` (a page that filters its rows itself) returns to the first page.
import { useEffect, useMemo, useState } from 'react';

// One collator for every comparison: building one per call makes sorting
// ten thousand rows take seconds.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined) return -1;
  if (b === null || b === undefined) return 1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

/**
 * @typedef {object} Column
 * @property {string} key
 * @property {import('react').ReactNode} header
 * @property {(row: any) => (string | number | null | undefined)} [sortValue]
 * @property {(row: any) => import('react').ReactNode} [render] the cell (default: the sort value as text)
 */

/**
 * @param {any[]} rows
 * @param {Column[]} columns
 * @param {string} filter
 * @returns {any[]}
 */
export function filterRows(rows, columns, filter) {
  const needle = String(filter ?? '').toLowerCase();
  if (!needle) return rows;
  const keyed = columns.filter((c) => c.sortValue);
  return rows.filter((row) =>
    keyed.some((c) => String(c.sortValue(row) ?? '').toLowerCase().includes(needle)),
  );
}

/**
 * @param {object} props
 * @param {Column[]} props.columns
 * @param {any[] | null} props.rows
 * @param {string} [props.filter]
 * @param {string} [props.pageKey]
 * @param {number} [props.pageSize] rows per page; 0 shows all
 * @param {import('react').ReactNode} [props.emptyText] shown when no row is left (default "No data.")
 * @param {(row: any) => string | number} [props.rowKey] default: the row's id
 * @param {(row: any) => void} [props.onRowClick]
 */
export default function DataTable({
  columns,
  rows,
  filter = '',
  pageKey,
  pageSize = 0,
  emptyText,
  rowKey = (r) => r.id,
  onRowClick,
}) {
  const [sort, setSort] = useState(null); // { key, dir: 1 | -1 }
  const [page, setPage] = useState(1);

  const view = useMemo(() => {
    const kept = filterRows(rows || [], columns, filter);
    const col = sort && columns.find((c) => c.key === sort.key);
    if (!col) return kept;
    return [...kept].sort((a, b) => sort.dir * compare(col.sortValue(a), col.sortValue(b)));
  }, [rows, columns, filter, sort]);

  const pages = pageSize > 0 ? Math.max(1, Math.ceil(view.length / pageSize)) : 1;
  useEffect(() => setPage(1), [filter, pageKey]);
  const current = Math.min(page, pages);
  const shown = pageSize > 0 ? view.slice((current - 1) * pageSize, current * pageSize) : view;

  const toggle = (key) => setSort((s) => (s?.key === key ? { key, dir: -s.dir } : { key, dir: 1 }));

  return (
    <div className="data-table">
      <table>
        <thead>
          <tr>
            {columns.map((c) => {
              const active = sort?.key === c.key;
              return (
                <th
                  key={c.key}
                  scope="col"
                  aria-sort={active ? (sort.dir > 0 ? 'ascending' : 'descending') : undefined}
                >
                  {c.sortValue ? (
                    <button type="button" className="th-sort" onClick={() => toggle(c.key)}>
                      {c.header}
                      {active && <span aria-hidden="true">{sort.dir > 0 ? ' ▲' : ' ▼'}</span>}
                    </button>
                  ) : (
                    c.header
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="empty">
                {emptyText || 'No data.'}
              </td>
            </tr>
          ) : (
            shown.map((row) => (
              <tr key={rowKey(row)} onClick={onRowClick ? () => onRowClick(row) : undefined} className={onRowClick ? 'clickable' : undefined}>
                {columns.map((c) => (
                  <td key={c.key}>{c.render ? c.render(row) : String(c.sortValue?.(row) ?? '')}</td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
      {pages > 1 && (
        <div className="pager">
          <button type="button" className="button" disabled={current <= 1} onClick={() => setPage(current - 1)}>
            Prev
          </button>
          <span>
            {current} / {pages}
          </span>
          <button type="button" className="button" disabled={current >= pages} onClick={() => setPage(current + 1)}>
            Next
          </button>
        </div>
      )}
    </div>
  );
}
