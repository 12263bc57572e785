// The group tree of the devices page: "All devices" with the worst status
// of all, the groups below it (each with its status and device count, a
// branch folding on its toggle), and the buttons of the group actions.
// `group` is the chosen group (null for all devices); `onSelect(id)` gets
// a group's id or ALL; `onDialog(dialog)` opens one of the page's dialogs.
// On narrow screens the panel is a drawer, shown while `open`.
import { useState } from 'react';
import { ChevronDown, ChevronRight, Plus } from 'lucide-react';
import StatusDot from '../components/StatusDot.jsx';
import { ALL } from './tree.js';

function TreeNode({ node, depth, selected, onSelect, collapsed, onToggle }) {
  const kids = node.children || [];
  const open = !collapsed.has(node.id);
  return (
    <li>
      <div className={`tree-row${selected === node.id ? ' selected' : ''}`} style={{ paddingLeft: `${depth * 14}px` }}>
        {kids.length > 0 ? (
          <button
            type="button"
            className="tree-toggle"
            aria-label={open ? `Collapse ${node.name}` : `Expand ${node.name}`}
            aria-expanded={open}
            onClick={() => onToggle(node.id)}
          >
            {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          </button>
        ) : (
          <span className="tree-toggle" />
        )}
        <button
          type="button"
          className="tree-node"
          aria-current={selected === node.id ? 'true' : undefined}
          onClick={() => onSelect(node.id)}
        >
          <StatusDot status={node.status} />
          <span>
            {node.name}
            {node.device_count > 0 ? ` (${node.device_count})` : ''}
          </span>
        </button>
      </div>
      {kids.length > 0 && open && (
        <ul className="tree-list">
          {kids.map((c) => (
            <TreeNode key={c.id} node={c} depth={depth + 1} selected={selected} onSelect={onSelect} collapsed={collapsed} onToggle={onToggle} />
          ))}
        </ul>
      )}
    </li>
  );
}

export default function GroupTree({ tree, group, rootStatus, open, onSelect, onDialog }) {
  const [collapsed, setCollapsed] = useState(() => new Set());

  return (
    <aside className={`tree-panel${open ? ' open' : ''}`} aria-label="Groups">
      <div className="tree-actions">
        <button type="button" className="button" onClick={() => onDialog({ kind: 'newGroup', parent: null })}>
          <Plus size={14} aria-hidden="true" /> New group
        </button>
        <button type="button" className="button" disabled={!group} onClick={() => onDialog({ kind: 'newGroup', parent: group })}>
          Subgroup
        </button>
      </div>
      <ul className="tree-list">
        <li>
          <div className={`tree-row${!group ? ' selected' : ''}`}>
            <span className="tree-toggle" />
            <button type="button" className="tree-node" aria-current={!group ? 'true' : undefined} onClick={() => onSelect(ALL)}>
              <StatusDot status={rootStatus} />
              <span>All devices</span>
            </button>
          </div>
          <ul className="tree-list">
            {tree.map((n) => (
              <TreeNode
                key={n.id}
                node={n}
                depth={1}
                selected={group?.id}
                onSelect={onSelect}
                collapsed={collapsed}
                onToggle={(id) =>
                  setCollapsed((c) => {
                    const next = new Set(c);
                    if (next.has(id)) next.delete(id);
                    else next.add(id);
                    return next;
                  })
                }
              />
            ))}
          </ul>
        </li>
      </ul>
      {group && (
        <div className="tree-actions">
          <button type="button" className="button" onClick={() => onDialog({ kind: 'editGroup', group })}>
            Rename
          </button>
          <button type="button" className="button" onClick={() => onDialog({ kind: 'moveGroup', group })}>
            Move
          </button>
          <button type="button" className="button button-danger" onClick={() => onDialog({ kind: 'deleteGroup', group })}>
            Delete
          </button>
        </div>
      )}
    </aside>
  );
}
