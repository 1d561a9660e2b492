// The frame of every dialog of the page: a backdrop under the title bar and a modal box
// with its header. Neither the backdrop nor a key closes it; only its own buttons do.
import type { ReactNode } from "react";
import { Icon } from "./icons";

export function Dialog({
  title,
  description,
  children,
  onClose,
  wide = false,
}: {
  title: string;
  description?: ReactNode;
  children: ReactNode;
  onClose?: () => void;
  wide?: boolean;
}) {
  return (
    <div className="dialog-backdrop">
      <div
        className={wide ? "dialog dialog-wide" : "dialog"}
        role="dialog"
        aria-modal="true"
        aria-label={title}
      >
        <div className="dialog-header">
          <div>
            <h2>{title}</h2>
            {description !== undefined && <p>{description}</p>}
          </div>
          {onClose && (
            <button type="button" className="icon-button" aria-label="Fermer" onClick={onClose}>
              <Icon name="x" size={16} />
            </button>
          )}
        </div>
        <div className="dialog-body">{children}</div>
      </div>
    </div>
  );
}
